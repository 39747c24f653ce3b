# bash completion for tessel-get                                    -*- shell-script -*-
# Stands alone (no bash-completion helpers needed), so it also works when sourced by hand.

_tessel_get() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "=" is a word break: "--output=fi" arrives as "--output" "=" "fi".
  if [[ $cur == "=" ]]; then
    cur=
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local long="--connections --output --directory --overwrite --continue --no-continue
    --input-file --max-concurrent --max-connections-per-host --checksum --min-split
    --mirror --metalink --no-mirrors --header
    --user-agent --referer --user --netrc --location-trusted --proxy
    --insecure --ca-certificate --connect-timeout --limit-rate --threads --tries --retry-wait
    --enable-rpc --rpc-listen-port --rpc-secret --rpc-listen-all --rpc-allow-origin-all
    --save-session --quiet --help --version"
  local short="-n -o -d -c -i -j -M -H -U -u -k -q -h"

  COMPREPLY=()
  case $prev in
    -o | --output | -i | --input-file | --ca-certificate | --save-session)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -d | --directory)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -n | --connections)
      mapfile -t COMPREPLY < <(compgen -W "$(echo {1..30})" -- "$cur")
      return
      ;;
    -j | --max-concurrent | --max-connections-per-host)
      mapfile -t COMPREPLY < <(compgen -W "1 2 4 5 8 10 16 32" -- "$cur")
      return
      ;;
    --checksum)
      compopt -o nospace 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -W "sha-256= sha-512= sha-1= md5=" -- "$cur")
      return
      ;;
    -H | --header | -U | --user-agent | --referer | -u | --user | --proxy | --connect-timeout | \
      --limit-rate | --threads | --tries | --retry-wait | --min-split | --mirror | --rpc-listen-port | \
      --rpc-secret)
      # A value of the user's own: nothing to offer.
      return
      ;;
  esac

  if [[ $cur == --* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$long" -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$short $long" -- "$cur")
  elif [[ $cur != *://* ]]; then
    # A URL is the user's to type; a Metalink file on this machine can be offered.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -X '!*.[mM][eE][tT][aA]4' -- "$cur"; compgen -d -- "$cur")
  fi
} && complete -F _tessel_get tessel-get
