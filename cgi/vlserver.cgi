#!/bin/sh
# Vistrelo writes this file from its library and replaces it with newer copies; a script of
# your own under another name is never touched.
# The album's action script for a web server that runs CGI programs (Apache, lighttpd,
# nginx with fcgiwrap). It answers the album page's actions for the album folder it sits in
# (the folder that holds this cgi folder) by running the installed program's -query mode,
# whose installation the album keeps beside this script in vistrelo.dir.
#
# A published album is open to every visitor of the web site, so:
# - the album is always this script's own folder: any DIRECTORY the request names is
#   dropped, and a PHOTO must be a file name inside it;
# - it is read-only unless its publisher turns writing on by creating a file named
#   "allow-writing" in this cgi folder (and lets the web server's user write the photos);
# - only the album actions run here: stopping the program or driving Google Earth on the
#   web server's machine never does.
# Nothing of the request reaches a shell: every value stays quoted, nothing is evaluated,
# and the query goes to the program as one argument.
set -f
LC_ALL=C
export LC_ALL
cr=$(printf '\r')

# A CGI reply: status and content type, then the body. The replies carry stored values (the
# catalogue, captions): the browser must never take one for a page and run its script.
reply() {
  printf 'Status: %s\r\nContent-Type: %s\r\nX-Content-Type-Options: nosniff\r\nContent-Length: %d\r\n\r\n%s' "$1" "$2" "${#3}" "$3"
}
# The small page whose msg_result the album page reads: a message, and the status that
# tells a refusal from success.
page_reply() {
  reply "$2" text/plain "<html><script>var msg_result = \"$1\";$cr
</script></html>$cr
"
}

here=$(cd -P -- "$(dirname -- "$0")" && pwd -P) || exit 1
album=$(cd -P -- "$here/.." && pwd -P) || exit 1

query=${QUERY_STRING-}
# A query is URL text; anything else (a space, a line break, a byte above 126) is refused
# before the program, which would read it differently from this script, sees it.
case $query in
*[!!-~]*)
  page_reply "Cannot parse query" "400 Bad Request"
  exit 0
  ;;
esac

# The items as the program splits them: at "&", the key up to the item's last "=".
action=
forwarded=
rest=$query
while [ -n "$rest" ]; do
  item=${rest%%&*}
  case $rest in
  *'&'*) rest=${rest#*&} ;;
  *) rest= ;;
  esac
  [ -n "$item" ] || continue
  key=
  case $item in
  ?*=*) key=${item%=*} ;;
  esac
  value=${item##*=}
  case $key in
  DIRECTORY) continue ;;
  ACTION) action=$value ;;
  PHOTO)
    # Escaped or not, a "/" (or a NUL) would name a file outside the album.
    case $value in
    */* | *%2[fF]* | *%00*)
      page_reply "File does not exist" "400 Bad Request"
      exit 0
      ;;
    esac
    ;;
  esac
  forwarded="$forwarded&$item"
done

# The action as written, never escaped: the program decodes values, and an escaped name
# must not slip past this list.
case $action in
ping | photolist | readphototags | ensurecatalogue | access | placenames) writes=no ;;
writephototags | remakecatalogue | makethumbnails) writes=yes ;;
*)
  page_reply "This action is not available on a published album" "400 Bad Request"
  exit 0
  ;;
esac
# Without a catalogue every album action would make one.
if [ "$action" != ping ] && [ "$action" != access ] && [ ! -f "$album/photocatalogue.js" ]; then writes=yes; fi
# Without "allow-writing" even the reading actions run read-only: they would otherwise
# store what they read in the album's catalogue.
read_only=
if [ ! -e "$here/allow-writing" ]; then
  if [ "$writes" = yes ]; then
    page_reply "This album is read-only" "403 Forbidden"
    exit 0
  fi
  read_only=-readonly
fi

install=$(cat -- "$here/vistrelo.dir" 2>/dev/null)
program=$install/vistrelo
if [ ! -x "$program" ]; then
  set +f
  for candidate in "$install"/obj/x86_*/vistrelo; do
    if [ -x "$candidate" ]; then
      program=$candidate
      break
    fi
  done
  set -f
fi
if [ ! -x "$program" ]; then
  reply "500 Internal Server Error" text/plain "Cannot find the program of $install"
  exit 0
fi

# The album's path goes to the program escaped byte by byte, so that no "&", "=" or "%" in
# it changes the query; it comes first, so that the argument never looks like an option.
directory=$(printf '%s' "$album" | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g')
output=$("$program" $read_only -query "DIRECTORY=$directory$forwarded" </dev/null; echo "x$?")
status=${output##*x}
output=${output%x*}
# The program's exit status says the status of the reply page it printed (0 is success);
# any other status is a failure that has no page of its own.
case $status in
0) reply "200 OK" text/plain "$output" ;;
3) reply "400 Bad Request" text/plain "$output" ;;
4) reply "403 Forbidden" text/plain "$output" ;;
5) reply "404 Not Found" text/plain "$output" ;;
7) reply "507 Insufficient Storage" text/plain "$output" ;;
*) reply "500 Internal Server Error" text/plain "$output" ;;
esac
