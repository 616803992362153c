# nginx-light: the HTTP/1.1 server of the ZHttpLite tests and benchmark.
# Serves DIR/www: small.txt (a short file), big.bin (1 MiB) and gz/text.txt
# (a text file sent gzip-compressed to clients that accept it). /echo answers
# the length, type and body of the request, /echom the method too; /close
# answers with "Connection: close"; /r301, /r302, /r303, /r307 and /r308
# redirect to /echom with their status; /chain/X redirects to /chain/Xa
# without end.

nginx_packages() { echo nginx-light; }

nginx_available() { command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; }

nginx_ports() { echo 1; }

nginx_start() {
  local dir=$1 port=$2
  mkdir -p "$dir/www" "$dir/logs" "$dir/tmp"
  printf 'hello from the lab\n' >"$dir/www/small.txt"
  head -c 1048576 /dev/urandom >"$dir/www/big.bin"
  mkdir -p "$dir/www/gz"
  for i in $(seq 1 400); do printf 'line %d of the compressible text\n' "$i"; done >"$dir/www/gz/text.txt"
  chmod -R a+rX "$dir"
  # Also on [::1] where the machine has IPv6 loopback: a proxy that resolves
  # the name "localhost" for a test may connect to either address.
  local listen6=""
  if grep -q '^0\{31\}1 .* lo$' /proc/net/if_inet6 2>/dev/null; then listen6="listen [::1]:$port;"; fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    $listen6
    root $dir/www;
    location = /echo {
      # nginx-light has no echo module: the body is read here (proxying
      # reads it), handed on in a header, and answered by /echoed.
      client_body_buffer_size 64k;
      client_max_body_size 64k;
      proxy_set_header X-Echo-Body \$request_body;
      proxy_set_header X-Echo-Length \$content_length;
      proxy_pass http://127.0.0.1:$port/echoed;
    }
    location = /echoed {
      return 200 "len=\$http_x_echo_length type=\$content_type body=\$http_x_echo_body\n";
    }
    location = /echom {
      client_body_buffer_size 64k;
      client_max_body_size 64k;
      proxy_set_header X-Echo-Body \$request_body;
      proxy_set_header X-Echo-Length \$content_length;
      proxy_set_header X-Echo-Method \$request_method;
      proxy_pass http://127.0.0.1:$port/echoedm;
    }
    location = /echoedm {
      return 200 "method=\$http_x_echo_method len=\$http_x_echo_length type=\$content_type body=\$http_x_echo_body\n";
    }
    location /gz/ {
      gzip on;
      gzip_min_length 0;
      gzip_types text/plain;
      default_type text/plain;
    }
    location = /r301 { return 301 /echom; }
    location = /r302 { return 302 /echom; }
    location = /r303 { return 303 /echom; }
    location = /r307 { return 307 /echom; }
    location = /r308 { return 308 /echom; }
    location /chain/ { return 302 \${uri}a; }
    location = /close {
      keepalive_timeout 0;
      return 200 "bye\n";
    }
  }
}
CONF
  exec "$(command -v nginx || echo /usr/sbin/nginx)" -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;'
}

nginx_ready() {
  local port=$2
  curl -fsS --max-time 2 "http://127.0.0.1:$port/small.txt" >/dev/null
}

nginx_env() { echo "export ZULVAR_LAB_NGINX_PORT=$1"; }
