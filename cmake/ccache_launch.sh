#!/bin/sh
# The compiler launcher when ccache is installed: runs ccache with the settings that let it cache
# objects built on precompiled headers, so that they hold for every build of this tree and not
# only for those scripts/test starts.
#  - The precompiled header is hashed whole, so ccache must not also refuse a header whose
#    defines it cannot see, or one written moments before the compile that uses it.
#  - ccache makes paths under CCACHE_BASEDIR relative before it hashes a command, but not those
#    passed behind -Xclang, where CMake names clang's precompiled header: made relative here, a
#    fresh clone in another folder still hits the cache.
#  - A precompiled header itself is never taken from the cache: clang records the absolute path
#    of the header it was made from, so one made in another folder would send every compile that
#    uses it to a file that may be gone.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime"
out=0
for arg in "$@"; do
  if [ $out -eq 1 ]; then
    case $arg in
      *.pch) exec "$@" ;;
    esac
  fi
  out=0
  [ "$arg" = -o ] && out=1
done
base=${CCACHE_BASEDIR%/}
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
