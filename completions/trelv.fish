# fish completion for trelv: options, their values, and the pkg:task and :task names
# of the repository around the current directory (read from `trelv --list --json`).

function __trelv_tasks
    set -l tasks (trelv --list --json 2>/dev/null | sed -n '/^  "tasks": \[/,/^  \]/s/^    "\(.*\)",\{0,1\}$/\1/p')
    test (count $tasks) -gt 0; or return
    printf '%s\n' $tasks
    printf '%s\n' $tasks | sed 's/.*:/:/' | sort -u
end

function __trelv_packages
    trelv --list --json 2>/dev/null | sed -n 's/^      "name": "\(.*\)",\{0,1\}$/\1/p'
end

complete -c trelv -f -a '(__trelv_tasks)'
complete -c trelv -s h -l help -d 'Show help'
complete -c trelv -s V -l version -d 'Show the version'
complete -c trelv -s v -l verbose -d 'Enable verbose output'
complete -c trelv -s n -l dry-run -d 'Show what would run without executing'
complete -c trelv -l force -d 'Force rebuild, ignoring incremental state'
complete -c trelv -l color -x -a 'auto never always' -d 'Color output mode'
complete -c trelv -l list -d 'List available tasks'
complete -c trelv -l list-package -x -a '(__trelv_packages)' -d 'List tasks for a specific package'
complete -c trelv -l inspect -d 'Inspect package details'
complete -c trelv -l inspect-package -x -a '(__trelv_packages)' -d 'Inspect a specific package'
complete -c trelv -l state-provider -x -a 'naive git' -d 'State provider'
complete -c trelv -l git-base -x -d 'Git base revision'
complete -c trelv -l git-head -x -d 'Git head revision'
complete -c trelv -l filter -x -a '(__trelv_packages)' -d 'Run the tasks in these packages only'
complete -c trelv -l affected -d 'Run the tasks in the packages changed since the base branch'
complete -c trelv -l mcp -d 'Run as MCP server over stdio'
complete -c trelv -s j -l concurrency -x -a '1 2 4 8' -d 'Run at most N tasks at once'
complete -c trelv -l output -x -a 'prefixed grouped' -d 'Output of tasks running side by side'
complete -c trelv -l status -x -a 'auto never' -d 'A status line at the bottom of the terminal'
complete -c trelv -l strict -d 'Fail before anything runs when the configuration gives a warning'
complete -c trelv -l continue -d 'After a failure keep starting independent tasks'
complete -c trelv -l json -d 'Print --list, --inspect or --dry-run as JSON'
complete -c trelv -l no-watchman -d 'Walk the tree even when watchman watches it'
complete -c trelv -l watch -d 'Run again after each change below the root'
complete -c trelv -l explain -d 'Say why each task runs or is restored'
complete -c trelv -l no-cache -d 'Neither restore from nor store in the task cache'
complete -c trelv -l cache-max-size -x -a '1G 5G 10G 50G' -d 'Largest size of the task cache'
complete -c trelv -l remote-cache -x -d 'A shared cache of task results (URL)'
complete -c trelv -l remote-cache-read-only -d 'Restore from the remote cache, never write to it'
complete -c trelv -l summarize -d 'Write a JSON summary of the run to .trelvanic/runs/'
complete -c trelv -l profile -r -F -d 'Write the run as a Chrome trace to FILE'
complete -c trelv -l graph-edges -x -a 'reduced all' -d 'Which edges --graph draws'
complete -c trelv -l graph -F -d 'Draw the tasks (--inspect: packages): DOT, or --graph=FILE .dot .json .svg .png'
