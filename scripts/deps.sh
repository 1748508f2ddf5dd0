# Sourced by the project's scripts: installs the Debian packages the build needs,
# only those that are missing (apt-get update first).
ZEP_PACKAGES=(
  cmake ninja-build g++ clang make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-regex-dev
  libpcre3-dev libtinyxml-dev
  libssl-dev zlib1g-dev libprotobuf-dev protobuf-compiler
  python3
  # Real mail nobody here wrote, for the filter's end-to-end test: the
  # e-mail test messages of Python's test suite.
  libpython3.11-testsuite
)

zep_install_deps() {
  local missing=()
  local p
  for p in "${ZEP_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# How many jobs a build and a test run use: ZEP_JOBS when set (the scripts'
# --jobs N sets it), otherwise every core.
zep_jobs() {
  if [ -n "${ZEP_JOBS:-}" ]; then
    echo "$ZEP_JOBS"
  else
    nproc 2>/dev/null || echo 2
  fi
}

# zep_set_jobs N: checks and keeps the number for zep_jobs.
zep_set_jobs() {
  case "$1" in
    '' | *[!0-9]* | 0) echo "--jobs needs a positive number" >&2; exit 2 ;;
  esac
  export ZEP_JOBS=$1
}

# zep_configure_build BUILD_DIR [cmake args...]
zep_configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$(zep_jobs)"
}
