#!/usr/bin/env bash
# The station behind a real reverse proxy, as docs/command-line.md shows it: nginx with TLS on
# 127.0.0.1 in front of korvex-write --repeat --serve --token-file --public-origin, one simulated
# card. Through the proxy: the page, the token asked for and refused in the address, a login and
# its Secure cookie, a command from the public origin taken and one from elsewhere refused, and
# the event stream's first event as it comes.
#   station_proxy_test.sh WRITER CARDSIM      (exit 77: no nginx, openssl or curl here)
set -uo pipefail
writer=$1 cardsim=$2
for tool in nginx openssl curl; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
. "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"
failures=0
check() {  # what, then the command that must succeed
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
cd "$work" || exit 1
mkdir -p logs tmp
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 \
    -subj "/CN=station.example" -addext "subjectAltName=DNS:station.example" 2>/dev/null
head -c 24 /dev/urandom | base64 >station.token
head -c 4096 /dev/urandom >image.bin
proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin="https://station.example:$proxy_port"

"$cardsim" --image image.bin --erased-tail --pace --keep-running >card 2>&1 &
pids+=($!)
until [ -s card ]; do sleep 0.05; done
mkfifo input
sleep 600 >input &
holder=$!
pids+=($holder)
"$writer" --repeat --serve 0 --token-file station.token --public-origin "$origin" --tail erased \
    --log cards.jsonl image.bin "$(head -n1 card)" <input >out 2>err &
station=$!
pids+=($station)
until grep -qs "station's page" err; do
    kill -0 $station 2>/dev/null || { cat err >&2; exit 1; }
    sleep 0.05
done
station_port=$(grep -o '127.0.0.1:[0-9]*' err | head -n1 | cut -d: -f2)

cat >nginx.conf <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log $work/logs/access.log;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    server {
        listen 127.0.0.1:$proxy_port ssl;
        server_name station.example;
        ssl_certificate     $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        location / {
            proxy_pass http://127.0.0.1:$station_port;
            proxy_http_version 1.1;
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
            proxy_buffering off;
            proxy_read_timeout 1h;
        }
    }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" >logs/nginx.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    curl -sk --resolve "station.example:$proxy_port:127.0.0.1" -o /dev/null "$origin/" && break
    sleep 0.1
done

ask() {  # curl's options...: the status code, then the body
    curl -sk --max-time 10 --resolve "station.example:$proxy_port:127.0.0.1" -w '\n%{http_code}' "$@"
}
status() { ask "$@" | tail -n1; }
token=$(cat station.token)
check "the page through the proxy" [ "$(status -o /dev/null "$origin/")" = 200 ]
check "no token: 401" [ "$(status "$origin/api/station")" = 401 ]
check "the token in the address: 400" [ "$(status "$origin/api/station?token=$token")" = 400 ]
check "a wrong token: 401" [ "$(status -X POST -H "Origin: $origin" -d token=wrong "$origin/api/login")" = 401 ]
sleep 1.2  # the wrong token's pause
check "a login from the public origin: 200" \
    [ "$(status -c jar -D headers -X POST -H "Origin: $origin" --data-urlencode "token=$token" "$origin/api/login")" = 200 ]
check "its cookie is Secure and HttpOnly" grep -qi "^set-cookie: kcw_session=.*HttpOnly.*Secure" headers
check "the state with the cookie" [ "$(status -b jar "$origin/api/station")" = 200 ]
check "a command from the public origin, no body: 202" \
    [ "$(status -b jar -X POST -H "Origin: $origin" "$origin/api/next")" = 202 ]
check "a command from elsewhere: 403" \
    [ "$(status -b jar -X POST -H "Origin: https://evil.example" "$origin/api/next")" = 403 ]
ask -N --max-time 5 -b jar "$origin/api/events" >events
check "the event stream's first event through the proxy" grep -q "^event: station" events

echo q >input
wait $station
check "the station ended by q with its card written" grep -q '"result":"Successfully."' cards.jsonl
[ $failures -eq 0 ] && echo "passed" || { cat err logs/error.log >&2; exit 1; }
