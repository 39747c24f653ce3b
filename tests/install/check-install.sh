#!/usr/bin/env bash
# Checks an installation in a staging prefix, one aspect per call:
#   check-install.sh STEP STAGE
# STEP "stage" installs the build into STAGE (the fixture of the others); the other steps
# inspect what it installed. CMake passes the build's facts in the environment: CMAKE_COMMAND,
# BUILD_DIR, SOURCE_DIR, LIBDIR, VERSION, CC, SANITIZE_FLAGS (the build's sanitizer flags, which
# a program linking the sanitized library must also use).
set -euo pipefail

step=$1
stage=$2
lib=$stage/$LIBDIR
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "ok"
}

# The short and long options of a text, one per line, sorted: the tags of the manual page's
# option list, the option lines of --help.
man_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /{/^\.TP/{n;p}}' "$1" | sed 's/\\-/-/g' |
    grep -oE '(^|[ "])--?[a-zA-Z][a-z-]*' | tr -d ' "' | sort -u
}
help_options() {
  grep -E '^ +-' | grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u
}

# What the bash completion offers for the words of a command line, the last one being completed.
complete_words() {
  bash -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _tessel_get
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$stage/share/bash-completion/completions/tessel-get" "$@"
}

case $step in
  stage)
    rm -rf -- "$stage"
    "$CMAKE_COMMAND" --install "$BUILD_DIR" --prefix "$stage" >"$stage.log" 2>&1 ||
      { cat "$stage.log" >&2; exit 1; }
    for f in bin/tessel bin/tessel-get "$LIBDIR/libqnlibcurl.so.1" "$LIBDIR/libqnlibcurl.so" \
      include/qnlibcurl.h "$LIBDIR/pkgconfig/qnlibcurl.pc" \
      "$LIBDIR/cmake/qnlibcurl/qnlibcurlConfig.cmake" \
      "$LIBDIR/cmake/qnlibcurl/qnlibcurlConfigVersion.cmake" \
      "$LIBDIR/cmake/qnlibcurl/qnlibcurlTargets.cmake" \
      share/applications/tessel.desktop share/icons/hicolor/scalable/apps/tessel.svg \
      share/man/man1/tessel.1 share/man/man1/tessel-get.1 \
      share/bash-completion/completions/tessel-get share/zsh/vendor-completions/_tessel-get \
      bin/tessel-browser-host share/tessel/browser-extension/manifest.json \
      share/tessel/native-messaging-hosts/chromium/tessel_browser_host.json \
      share/tessel/native-messaging-hosts/firefox/tessel_browser_host.json; do
      [[ -e $stage/$f ]] || fail "not installed: $f"
    done
    finish
    ;;

  Library)
    # The development link leads to the soname, and the soname is the ABI's major version.
    [[ $(readlink "$lib/libqnlibcurl.so") == libqnlibcurl.so.1 ]] ||
      fail "libqnlibcurl.so links to '$(readlink "$lib/libqnlibcurl.so")'"
    soname=$(readelf -d "$lib/libqnlibcurl.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == libqnlibcurl.so.1 ]] || fail "soname '$soname'"
    # Nothing installed may point back into the build or source tree (the stage itself lies in
    # the build tree, so its own path is taken out first).
    for f in "$lib"/pkgconfig/* "$lib"/cmake/qnlibcurl/* "$stage"/include/*; do
      if sed "s|$stage||g" "$f" | grep -qF -e "$BUILD_DIR" -e "$SOURCE_DIR"; then
        fail "$f names the build or source tree"
      fi
    done
    grep -qx "prefix=$stage" "$lib/pkgconfig/qnlibcurl.pc" ||
      fail "qnlibcurl.pc does not name the prefix it was installed to: $(grep '^prefix=' "$lib/pkgconfig/qnlibcurl.pc")"
    finish
    ;;

  Programs)
    # Outside the system's folders, the window finds the installed library by itself, not the
    # build tree's; tessel-get carries the engine inside and needs no library of ours.
    resolved=$(ldd "$stage/bin/tessel" | awk '$1 == "libqnlibcurl.so.1" { print $3 }')
    [[ $(realpath -m "$resolved") == $(realpath "$lib/libqnlibcurl.so.1") ]] ||
      fail "tessel loads libqnlibcurl.so.1 from '$resolved'"
    if ldd "$stage/bin/tessel-get" | grep -q 'libqnlibcurl'; then
      fail "tessel-get loads $(ldd "$stage/bin/tessel-get" | grep libqnlibcurl)"
    fi
    for p in tessel tessel-get; do
      if ldd "$stage/bin/$p" | grep -q 'not found'; then
        fail "$p: $(ldd "$stage/bin/$p" | grep 'not found')"
      fi
    done
    # libxml2 (and the ICU it brings) is loaded when a Metalink is read, never at start.
    for f in bin/tessel bin/tessel-get "$LIBDIR/libqnlibcurl.so.1"; do
      if readelf -d "$stage/$f" | grep -q '(NEEDED).*\[libxml2\.'; then
        fail "$f links libxml2"
      fi
    done
    # The loader reads an empty run path entry as the folder a program is started from, where a
    # download may have left a library of the same name: none, installed or in the build tree
    # (whose programs users start too). tessel-get has no run path at all. Under /usr the build
    # tree's window keeps CMake's own run path, which ends in such an entry.
    built=("$BUILD_DIR/cli/tessel-get" "$BUILD_DIR/library/libqnlibcurl.so.1")
    [[ -n ${INSTALL_RPATH:-} ]] && built+=("$BUILD_DIR/app/tessel")
    for f in "$stage/bin/tessel" "$stage/bin/tessel-get" "$lib/libqnlibcurl.so.1" "${built[@]}"; do
      runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
      if [[ :$runpath: == *::* && -n $runpath ]]; then
        fail "$f has an empty run path entry: '$runpath'"
      fi
    done
    for f in "$stage/bin/tessel-get" "$BUILD_DIR/cli/tessel-get"; do
      if readelf -d "$f" | grep -qE '\((RUNPATH|RPATH)\)'; then
        fail "$f has a run path: $(readelf -d "$f" | grep -E 'RUNPATH|RPATH')"
      fi
    done
    version=$("$stage/bin/tessel-get" --version) || fail "tessel-get --version exited with $?"
    [[ $version == "tessel-get $VERSION "* ]] || fail "tessel-get --version said '$version'"
    finish
    ;;

  BrowserHost)
    # The extension as in the source, and manifests naming the installed host for its IDs.
    diff -r "$SOURCE_DIR/extension" "$stage/share/tessel/browser-extension" >/dev/null ||
      fail "the installed extension differs from the source's"
    manifests=$stage/share/tessel/native-messaging-hosts
    for browser in chromium firefox; do
      grep -qF "\"path\": \"$stage/bin/tessel-browser-host\"" "$manifests/$browser/tessel_browser_host.json" ||
        fail "the $browser manifest does not name the installed host"
    done
    grep -qF 'chrome-extension://lepblohbfcgppinlpecmhkcdbmhfbbem/' "$manifests/chromium/tessel_browser_host.json" ||
      fail "the chromium manifest does not allow the extension"
    grep -qF '"extension@tessel"' "$manifests/firefox/tessel_browser_host.json" ||
      fail "the firefox manifest does not allow the extension"
    # A browser starts the host for every download: no Qt, no window system.
    if ldd "$stage/bin/tessel-browser-host" | grep -qiE 'libQt|libX11|libxcb'; then
      fail "the host links $(ldd "$stage/bin/tessel-browser-host" | grep -oiE 'libQt[^ ]*|libX11[^ ]*|libxcb[^ ]*' | tr '\n' ' ')"
    fi
    # Its registration names the installed host, in the folders it is given.
    home=$(mktemp -d)
    "$stage/bin/tessel-browser-host" --register --firefox-home "$home" >/dev/null ||
      fail "the installed host cannot register itself"
    grep -qF "\"path\": \"$stage/bin/tessel-browser-host\"" \
      "$home/.mozilla/native-messaging-hosts/tessel_browser_host.json" 2>/dev/null ||
      fail "the installed host registers another path"
    rm -rf -- "$home"
    finish
    ;;

  DesktopEntry)
    entry=$stage/share/applications/tessel.desktop
    if ! out=$(desktop-file-validate "$entry" 2>&1) || [[ -n $out ]]; then
      fail "desktop-file-validate: $out"
    fi
    # The entry starts an installed program and names an installed icon.
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    [[ -x $stage/bin/${exec_line%% *} ]] || fail "Exec=$exec_line names no installed program"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f $stage/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon=$icon is not installed"
    finish
    ;;

  ManPages)
    for page in "$stage"/share/man/man1/tessel.1 "$stage"/share/man/man1/tessel-get.1; do
      if ! out=$(mandoc -T lint "$page" 2>&1) || [[ -n $out ]]; then
        fail "mandoc -T lint $page: $out"
      fi
    done
    finish
    ;;

  Completions)
    bash -n "$stage/share/bash-completion/completions/tessel-get" || fail "bash -n"
    zsh -n "$stage/share/zsh/vendor-completions/_tessel-get" || fail "zsh -n"
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    mkdir "$work/sub dir"
    : >"$work/sub file"
    : >"$work/get.meta4"
    : >"$work/get.txt"
    # words | what must be offered, sorted, one per line
    while IFS='|' read -r words expected; do
      read -ra argv <<<"$words"
      [[ $words == *'"'* ]] && eval "argv=($words)"
      got=$(complete_words tessel-get "${argv[@]}" | paste -sd,)
      [[ $got == "$expected" ]] || fail "completing '$words': got '$got', expected '$expected'"
    done <<CASES
--con|--connect-timeout,--connections,--continue
--no|--no-continue,--no-mirrors
-d "$work/sub"|$work/sub dir
--directory = "$work/sub"|$work/sub dir
-o "$work/sub"|$work/sub dir,$work/sub file
--output = "$work/sub"|$work/sub dir,$work/sub file
--checksum sha-|sha-1=,sha-256=,sha-512=
-n 2|2,20,21,22,23,24,25,26,27,28,29
-H "$work/sub"|
http://example.org/a|
"$work/get"|$work/get.meta4
CASES
    finish
    ;;

  DocumentedOptions)
    # Every option the program lists is in its manual page, and the page, the bash completion
    # and the zsh completion offer the same options.
    page=$stage/share/man/man1/tessel-get.1
    documented=$(man_options "$page")
    [[ -n $documented ]] || fail "no options found in $page"
    help=$("$stage/bin/tessel-get" --help | help_options)
    [[ -n $help ]] || fail "no options found in tessel-get --help"
    missing=$(comm -23 <(echo "$help") <(echo "$documented"))
    [[ -z $missing ]] || fail "in --help but not in the manual page: $(echo $missing)"
    bash_offers=$(complete_words tessel-get -)
    [[ $bash_offers == "$documented" ]] ||
      fail "bash completion and manual page differ: $(diff <(echo "$bash_offers") <(echo "$documented") | grep '^[<>]' | paste -sd' ')"
    zsh_file=$stage/share/zsh/vendor-completions/_tessel-get
    while read -r option; do
      grep -qE -e "(^|[^a-zA-Z-])$option([^a-zA-Z-]|$)" "$zsh_file" || fail "zsh completion lacks $option"
    done <<<"$documented"
    finish
    ;;

  PkgConfig)
    export PKG_CONFIG_PATH=$lib/pkgconfig
    modversion=$(pkg-config --modversion qnlibcurl) || fail "pkg-config finds no qnlibcurl"
    [[ $modversion == "$VERSION" ]] || fail "pkg-config says version '$modversion'"
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    # shellcheck disable=SC2046,SC2086
    "$CC" $SANITIZE_FLAGS -Wall -Werror -o "$work/consumer" "$SOURCE_DIR/tests/install/consumer/consumer.c" \
      $(pkg-config --cflags --libs qnlibcurl) || fail "the consumer did not build"
    if [[ -x $work/consumer ]]; then
      LD_LIBRARY_PATH=$lib "$work/consumer" || fail "the consumer exited with $?"
    fi
    finish
    ;;

  FindPackage)
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    "$CMAKE_COMMAND" -S "$SOURCE_DIR/tests/install/consumer" -B "$work" -G Ninja \
      -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_C_COMPILER="$CC" \
      -DCMAKE_C_FLAGS="$SANITIZE_FLAGS -Wall -Werror" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE_FLAGS" \
      >"$work.log" 2>&1 && "$CMAKE_COMMAND" --build "$work" >>"$work.log" 2>&1 ||
      { cat "$work.log" >&2; fail "the consumer project did not build"; }
    rm -f -- "$work.log"
    if [[ -x $work/consumer ]]; then
      "$work/consumer" || fail "the consumer exited with $?"
    fi
    finish
    ;;

  *)
    echo "check-install.sh: unknown step $step" >&2
    exit 2
    ;;
esac
