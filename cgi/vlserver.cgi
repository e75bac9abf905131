#!/bin/sh
# The album's action script for a web server that runs CGI scripts: hands the request's
# query to the installed program, whose installation directory the album keeps beside this
# script in vistrelo.dir, and answers with the program's reply.
here=$(dirname "$0")
install=$(cat "$here/vistrelo.dir" 2>/dev/null)
program="$install/vistrelo"
if [ ! -x "$program" ]; then
  for candidate in "$install"/obj/x86_*/vistrelo; do
    if [ -x "$candidate" ]; then program="$candidate"; break; fi
  done
fi
printf 'Content-Type: text/html\r\n\r\n'
exec "$program" -query "$QUERY_STRING" 2>/dev/null
