#!/bin/sh
# The compiler launcher when ccache is installed: runs ccache with the settings that let it cache
# objects built on precompiled headers, so that they hold for every build of this tree and not
# only for those scripts/test starts.
#  - ccache cannot see the defines inside a precompiled header, nor tell a header written moments
#    before the compile that uses it from one being edited, so it must not refuse either.
#  - ccache makes paths under CCACHE_BASEDIR relative before it hashes a command, but not those
#    passed behind -Xclang, where CMake names clang's precompiled header: made relative here, a
#    fresh clone in another folder still hits the cache.
#  - A precompiled header itself is never taken from the cache: clang records the absolute path
#    of the header it was made from, so one made in another folder would send every compile that
#    uses it to a file that may be gone.
#  - For the same reason two clones make precompiled headers that differ byte for byte, and
#    ccache, which hashes the header whole into every object compiled on it, would miss on every
#    such object in a fresh clone. So beside each precompiled header this script writes
#    <header>.sum, which ccache hashes in its place (pch_external_checksum): what decides the
#    header's content apart from the folder, namely the compiler's version, the command line and
#    the content of every file the compile read (its depfile), with paths under CCACHE_BASEDIR
#    made relative as ccache does. A change to any of them changes the sum, so an object is never
#    taken for a header it was not built on. The sum is removed before the header is rebuilt and
#    written only when all of it could be read: without one, ccache hashes the header whole,
#    which is slower but still right.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_PCH_EXTSUM=true
base=${CCACHE_BASEDIR%/}

# Paths under the base folder made relative, on every line of the input. awk's index rather than
# a pattern, so that the folder's name is taken literally.
relative() {
  awk -v base="$base" '
    base == "" { print; next }
    {
      out = ""
      while ((i = index($0, base)) > 0) {
        rest = substr($0, i + length(base))
        if (rest == "" || substr(rest, 1, 1) == "/") {
          out = out substr($0, 1, i - 1) "."
        } else {
          out = out substr($0, 1, i - 1 + length(base))
        }
        $0 = rest
      }
      print out $0
    }'
}

# The sum of the precompiled header that the command (compiler first) has just made: fails, and
# prints part of it at most, when the depfile or a file it names cannot be read.
pch_sum() {
  dep='' mf=0
  for arg in "$@"; do
    [ $mf -eq 1 ] && dep=$arg
    mf=0
    [ "$arg" = -MF ] && mf=1
  done
  # An empty depfile would leave the headers out of the sum.
  [ -n "$dep" ] && [ -s "$dep" ] || return 1
  "$1" --version || return 1
  printf 'arg %s\n' "$@"
  # The depfile: "target: file file \" lines; every file read is one word after the colon.
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$dep" | tr -s ' \t' '\n' | sed '/^$/d' |
    xargs -r -d '\n' sha256sum --
}

pch=
out=0
for arg in "$@"; do
  if [ $out -eq 1 ]; then
    case $arg in
      *.pch) pch=$arg ;;
    esac
  fi
  out=0
  [ "$arg" = -o ] && out=1
done
if [ -n "$pch" ]; then
  rm -f "$pch.sum"
  "$@" || exit
  if pch_sum "$@" >"$pch.sum.tmp"; then
    relative <"$pch.sum.tmp" >"$pch.sum.new" && mv "$pch.sum.new" "$pch.sum"
  fi
  rm -f "$pch.sum.tmp" "$pch.sum.new"
  exit 0
fi

if [ -z "$base" ]; then
  exec ccache "$@"
fi
xclang=0
for arg in "$@"; do
  shift
  if [ $xclang -eq 1 ]; then
    case $arg in
      "$base"/*) arg=$(realpath -m --relative-to=. "$arg") ;;
    esac
  fi
  xclang=0
  [ "$arg" = -Xclang ] && xclang=1
  set -- "$@" "$arg"
done
exec ccache "$@"
