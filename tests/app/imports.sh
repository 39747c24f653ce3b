#!/usr/bin/env bash
# The program is bound to the download library by the dynamic loader and takes exactly these
# functions from it: the download (with its sources told), the listing of a Metalink's files, the
# stop of one download, and the speed limit they share.
#   imports.sh PROGRAM LIBRARY
set -euo pipefail
program=$1
library=$2
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if ! readelf -d "$program" | grep -q "(NEEDED).*\[$soname\]"; then
  echo "$program does not load $soname"
  exit 1
fi
imports=$(comm -12 <(nm -D --undefined-only "$program" | awk '{print $NF}' | sort -u) \
                   <(nm -D --defined-only "$library" | awk '{print $NF}' | sort -u))
expected=$'curl_qnGetHttpFileEx\ncurl_qnReadMetalink\ncurl_qnSetSharedSpeedLimit\ncurl_qnStopHttpFileRequest'
if [[ $imports != "$expected" ]]; then
  echo "imports from $soname: ${imports:-none}"
  exit 1
fi
echo "$program imports" $expected "alone from $soname"
