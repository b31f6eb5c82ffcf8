# Sourced by the scripts: installs what a fresh machine lacks, with apt-get
# when running as root. Each function checks before it installs.

apt_install() {  # packages...
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: $* (run as root, or install them)" >&2
        return 1
    fi
    if [ -z "${TAVIM_APT_UPDATED:-}" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        TAVIM_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

ensure_build_deps() {
    local need=()
    command -v cmake >/dev/null || need+=(cmake)
    command -v ninja >/dev/null || need+=(ninja-build)
    command -v g++ >/dev/null || need+=(g++)
    command -v clang++ >/dev/null || need+=(clang)
    [ -e /usr/src/googletest/CMakeLists.txt ] || need+=(googletest libgtest-dev libgmock-dev)
    [ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || need+=(libbenchmark-dev)
    [ -e /usr/include/asio.hpp ] || need+=(libasio-dev)
    command -v doxygen >/dev/null || need+=(doxygen)
    # The keepalive test builds a network of its own: namespaces, a veth
    # pair and a drop rule.
    command -v ip >/dev/null || [ -x /usr/sbin/ip ] || need+=(iproute2)
    command -v nft >/dev/null || [ -x /usr/sbin/nft ] || need+=(nftables)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
    ensure_tshark
}

# The capture tests read their files back with tshark. Its package asks
# whether users other than root may capture: no (they read files only).
ensure_tshark() {
    command -v tshark >/dev/null && return 0
    if [ "$(id -u)" -eq 0 ] && command -v debconf-set-selections >/dev/null; then
        echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    fi
    apt_install tshark
}

# What the tools alone need (scripts/demo.sh).
ensure_tool_deps() {
    local need=()
    command -v cmake >/dev/null || need+=(cmake)
    command -v ninja >/dev/null || need+=(ninja-build)
    command -v g++ >/dev/null || need+=(g++)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
}

# The install check builds the example host with pkg-config.
ensure_pkg_config() {
    command -v pkg-config >/dev/null || apt_install pkg-config
}

# The Java bridge and its tests: a JDK (javac, the JNI headers) and JUnit 5.
ensure_java_deps() {
    local need=()
    command -v javac >/dev/null || need+=(openjdk-17-jdk-headless)
    [ -e /usr/share/java/junit-platform-console-standalone.jar ] || need+=(junit5)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
}

# The Windows stage: the mingw-w64 cross compiler (posix thread model, so
# std::thread and friends work) and Wine to run what it builds.
ensure_windows_deps() {
    local need=()
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
    [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
}

# The Python package's tests: the distribution's python3 with pytest, and
# venv (with its bundled pip) for the install check.
ensure_python_deps() {
    local need=()
    [ -x /usr/bin/python3 ] || need+=(python3)
    /usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
    /usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
}

# The package check: cpack's DEB generator runs dpkg-shlibdeps (dpkg-dev) and
# file(1); lintian checks the packages.
ensure_package_deps() {
    local need=()
    command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
    command -v file >/dev/null || need+=(file)
    command -v lintian >/dev/null || need+=(lintian)
    if [ ${#need[@]} -ne 0 ]; then apt_install "${need[@]}"; fi
}
