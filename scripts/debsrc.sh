#!/usr/bin/env bash
# Fetches and unpacks a Debian source package through a private list of
# deb-src entries made from the machine's own apt sources; nothing in
# /etc/apt changes. Sourced by the Windows build scripts.
# Usage: debsrc_fetch <package[=version]> <work dir> <destination dir>
debsrc_fetch() {
  local pkg="$1" work="$2" dest="$3" f
  local apt_dir="$work/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/get"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/parts/tarvi-src.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/parts/$(basename "$f")"
  done
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
                  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                  -o APT::Sandbox::User=root)
  if ! { apt-get "${apt_opts[@]}" update -qq &&
          (cd "$apt_dir/get" && apt-get "${apt_opts[@]}" source -qq "$pkg"); } >"$work/fetch.log" 2>&1; then
    cat "$work/fetch.log" >&2
    echo "debsrc.sh: could not fetch the $pkg source package" >&2
    return 1
  fi
  rm -rf "$dest"
  # Called as "debsrc_fetch ... || exit 1", where errexit does not reach in.
  if ! mv "$apt_dir/get"/"${pkg%%=*}"-*/ "$dest"; then
    echo "debsrc.sh: the $pkg source package did not unpack as expected" >&2
    return 1
  fi
  rm -rf "$apt_dir"
}
