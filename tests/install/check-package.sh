#!/usr/bin/env bash
# Checks what the Debian package holds for the browsers (make package runs it): the host, the
# extension, the host's manifests naming /usr/bin/tessel-browser-host, and the links to them
# in the folders Chromium, Chrome and Firefox read system-wide.
#   check-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
failures=0
contents=$(dpkg-deb -c "$deb")
has() { grep -qE "$1" <<<"$contents" || { echo "FAIL: the package lacks $2" >&2; failures=$((failures + 1)); }; }
has ' \./usr/bin/tessel-browser-host$' "the host"
has ' \./usr/share/tessel/browser-extension/manifest\.json$' "the extension"
for link in etc/chromium etc/opt/chrome usr/lib/mozilla; do
  browser=chromium
  [[ $link == usr/lib/mozilla ]] && browser=firefox
  has " \./$link/native-messaging-hosts/tessel_browser_host\.json -> /usr/share/tessel/native-messaging-hosts/$browser/tessel_browser_host\.json$" \
    "the link in /$link"
done
unpacked=$(mktemp -d)
trap 'rm -rf -- "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for browser in chromium firefox; do
  grep -qF '"path": "/usr/bin/tessel-browser-host"' \
    "$unpacked/usr/share/tessel/native-messaging-hosts/$browser/tessel_browser_host.json" ||
    { echo "FAIL: the $browser manifest names another host" >&2; failures=$((failures + 1)); }
done
((failures == 0)) && echo "package: browser files ok"
exit $((failures > 0))
