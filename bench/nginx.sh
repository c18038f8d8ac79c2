# Debian's nginx as a remote cache (WebDAV PUT) on loopback ports of the benchmark's
# own, below $work/nginx. Sourced by the benchmarks that talk to a remote, after $work
# and the pids array are set.
#   free_port                         a free TCP port on 127.0.0.1
#   wait_port PORT                    waits (up to 5 s) until something listens there
#   start_nginx HTTP_PORT [TLS_PORT]  serves HTTP/1.1 on the first port and, when given,
#       TLS with HTTP/2 on the second (a self-signed certificate: $work/nginx/cert.pem).
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; }

start_nginx() {
    local http_port="$1" tls_port="${2:-}" tls=""
    mkdir -p "$work/nginx/root" "$work/nginx/tmp"
    if [ -n "$tls_port" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
            -addext subjectAltName=IP:127.0.0.1 \
            -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
        tls="listen 127.0.0.1:$tls_port ssl http2;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        http2_max_concurrent_streams 256;"
    fi
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
$([ "$(id -u)" -eq 0 ] && echo 'user root;')
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp;
    server {
        listen 127.0.0.1:$http_port;
        $tls
        keepalive_requests 100000;
        root $work/nginx/root;
        client_max_body_size 0;
        location / { dav_methods PUT; create_full_put_path on; dav_access user:rw; }
    }
}
CONF
    /usr/sbin/nginx -q -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    pids+=($!)
    wait_port "$http_port"
    if [ -n "$tls_port" ]; then wait_port "$tls_port"; fi
}
