# Sourced by scripts that need the local fake of the service. After
#   start_fake_service SERVER_PROGRAM DIR [ARGS...]
# fake_pid holds the server's process id and fake_port its port on 127.0.0.1; the certificate
# authority to trust is DIR/ca.pem. stop_fake_service ends it. Waits 10 s at most for it.
fake_pid=
fake_port=

start_fake_service() {
  local server=$1 dir=$2
  shift 2
  "$server" --listen 127.0.0.1:0 --dir "$dir" "$@" >"$dir/server.out" 2>"$dir/server.err" &
  fake_pid=$!
  # The server prints its address once its certificate is made and it listens.
  for _ in $(seq 100); do
    fake_port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$dir/server.out")
    [ -n "$fake_port" ] && return 0
    kill -0 "$fake_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the fake service did not start" >&2
  cat "$dir/server.err" >&2
  return 1
}

stop_fake_service() {
  if [ -n "$fake_pid" ]; then
    kill -TERM "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
    fake_pid=
  fi
}
