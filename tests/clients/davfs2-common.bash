# Shared by the davfs2 scripts (sourced after webdav-common.bash).
# Provides: require_davfs2_mounts, which skips with the reason when this
# machine cannot mount davfs2 file systems, and mount_davfs2 URL DIR [conf
# lines...], which mounts URL at DIR with the test credentials and unmounts it
# again in the cleanup, and step CMD, which runs one shell step in $MNT and
# the same step in $EXPECTED.

require_davfs2_mounts() {
  require mount.davfs umount mountpoint
  [ "$(id -u)" -eq 0 ] || skip "mounting with davfs2 needs root here"
  [ -c /dev/fuse ] || skip "/dev/fuse does not exist"
  grep -qw fuse /proc/filesystems || skip "the kernel offers no fuse file system"
  ( exec 3<>/dev/fuse ) 2>/dev/null || skip "/dev/fuse cannot be opened"
  id davfs2 >/dev/null 2>&1 || skip "the davfs2 system user is missing (package not set up)"
  mkdir -p "$WORK/probe"
  if ! mount -t tmpfs qv-probe "$WORK/probe" 2>"$WORK/probe.err"; then
    skip "this process may not mount file systems: $(cat "$WORK/probe.err")"
  fi
  umount "$WORK/probe"
}

mount_davfs2() {
  local url=$1 dir=$2
  shift 2
  # davfs2 drops to its own user for the cache: the folder must be reachable
  # and writable by that group, so it lives under /tmp rather than the
  # scratch folder.
  local cache
  cache=$(mktemp -d /tmp/qv-davfs2-cache.XXXXXX)
  chmod 775 "$cache"
  chgrp davfs2 "$cache"
  EXTRA_CLEANUP+=("rm -rf '$cache'" "mountpoint -q '$dir' && timeout 60 umount '$dir'")

  # buf_size 64: with the default, listings fail with EINVAL on kernels from
  # 6.16 on.
  {
    echo "secrets $WORK/secrets"
    echo "ask_auth 0"
    echo "buf_size 64"
    echo "delay_upload 0"
    echo "cache_dir $cache"
    printf '%s\n' "$@"
  } >"$WORK/davfs2.conf"
  printf '%s/ %s %s\n' "$url" "$USER_NAME" "$PASSWORD" >"$WORK/secrets"
  chmod 600 "$WORK/secrets"

  mkdir -p "$dir"
  timeout 60 mount -t davfs -o "conf=$WORK/davfs2.conf,uid=0,gid=0" "$url/" "$dir" \
    >"$WORK/mount.out" 2>&1 || fail "mount failed: $(cat "$WORK/mount.out")"
  mountpoint -q "$dir" || fail "nothing is mounted at $dir"
}

step() {
  (cd "$MNT" && eval "$1") || fail "through the mount: $1"
  (cd "$EXPECTED" && eval "$1") || fail "locally: $1"
}
