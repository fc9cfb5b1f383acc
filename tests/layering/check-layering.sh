#!/usr/bin/env bash
# Checks every include of every file in src/ against the table of layers, src/Layers.txt:
#   - "folder/Name.h" only from a folder that the file's folder may include;
#   - no include outside that form (no "../", no bare names, no paths into subfolders);
#   - libraries beyond the C and C++ standard ones and POSIX (X11, GLib, GTK, AT-SPI, D-Bus,
#     libcanberra, cairo, libplist) only in the backends, and in the framework's .cpp files.
# Prints each forbidden include as file:line and exits 1 when there is one.
set -euo pipefail
src="${1:?usage: check-layering.sh SRC_DIR}"
cd "$src"

declare -A allowed
while read -r folder rest; do
  [[ -z "$folder" || "$folder" == \#* ]] && continue
  allowed["$folder"]=" $rest "
done <Layers.txt

libraries='X11|glib|gio|gobject|gdk|gtk|atspi|dbus|canberra|cairo|plist|pango'
status=0
say() {
  echo "$1"
  status=1
}

while IFS= read -r -d '' file; do
  folder="$(dirname "$file")"
  folder="${folder#./}"
  if [[ -z "${allowed[$folder]+set}" ]]; then
    say "$file: its folder $folder has no row in src/Layers.txt"
    continue
  fi
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*(.*)$ ]] || continue
    target="${BASH_REMATCH[1]}"
    where="${file#./}:$lineno: $line"
    if [[ "$target" =~ ^\"([a-z/]+)/[A-Za-z0-9_]+\.h\"$ ]]; then
      to="${BASH_REMATCH[1]}"
      [[ "${allowed[$folder]}" == *" $to "* ]] ||
        say "$where: $folder may not include $to (src/Layers.txt)"
    elif [[ "$target" =~ ^\<(.*)\>$ ]]; then
      header="${BASH_REMATCH[1]}"
      if [[ "$header" =~ ^($libraries)([/.-]|$) ]]; then
        case "$folder" in
          platform/linux | platform/gtk | platform/wayland) ;;
          framework) [[ "$file" == *.cpp ]] || say "$where: a framework header shows a library" ;;
          *) say "$where: $folder may not include a library's header" ;;
        esac
      fi
    else
      say "$where: includes are \"folder/Name.h\" from src/ or <system>"
    fi
  done <"$file"
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

[[ $status -eq 0 ]] && echo "every include of src/ keeps to its layer"
exit $status
