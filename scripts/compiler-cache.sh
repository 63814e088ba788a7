# The compiler cache of every build the scripts make; sourced, with $root the clone.
# One cache per user, outside the clone, so a fresh clone builds from it; paths are hashed
# relative to the clone, so clones in other folders share it.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/stallwick-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The compiler's own list of the headers it read keys the cache (-MD, which the build passes),
# so that a file missing from the cache is not run through the preprocessor first.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
