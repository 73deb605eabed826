# Sourced by the project's scripts: installs the Debian packages among the
# arguments that are missing, and nothing when all are there.
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing ${missing[*]}" >&2
    # Another install may hold dpkg's lock (two tiers started side by side): wait for it.
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}"
  fi
}
