# The restore benchmarks' repository: 200 packages in 20 chains of 10 (each build
# depends on the one before it in its chain) whose build sleeps 0.2 s and writes about
# 100 KB of deterministic output (one file executable). Sourced by cache.sh and remote.sh.
generate_chains() {  # root
    local a="$1" p dir dep script
    mkdir -p "$a"
    echo '{"name":"bench"}' >"$a/trelvanic.json"
    printf 'dist/\n.trelvanic/\n' >"$a/.gitignore"
    for ((p = 0; p < 200; p++)); do
        dir="$a/packages/chain$((p / 10))/pkg$p"
        mkdir -p "$dir/src"
        dep=""
        if ((p % 10 != 0)); then dep=",\"deps\":[\"pkg$((p - 1)):build\"]"; fi
        script="sleep 0.2; mkdir -p dist; for i in 1 2 3 4; do yes pkg$p-\$i | head -c 25000 > dist/part\$i.txt; done; chmod +x dist/part1.txt; echo built pkg$p"
        echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"$script\",\"outputs\":[\"dist/**\"]$dep}]}" \
            >"$dir/trelv.json"
        echo "export const n = $p;" >"$dir/src/index.ts"
    done
}
