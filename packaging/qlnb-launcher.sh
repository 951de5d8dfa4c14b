#!/bin/sh
# Starts the clinic program (or, as tplpos, the template editor) in the
# person's own folder, where the print templates live and can be edited:
# the templates the package brings are copied there on the first start.
set -e
program=$(basename "$0")
folder="${QLNB_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/qlnb}"
mkdir -p "$folder"
for template in /usr/share/qlnb/templates/*.fr3; do
    [ -e "$folder/$(basename "$template")" ] || cp "$template" "$folder/"
done
cd "$folder"
exec "/usr/lib/qlnb/$program" "$@"
