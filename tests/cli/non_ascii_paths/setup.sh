# File names outside every ANSI code page of Windows (ő, ű), with spaces, in
# a folder whose name has them too.
folder='mappa szóközzel ő'
mkdir "$folder"
mv job.txt "$folder/tábla ütés ő.txt"
# The case's own check wants job.txt; a link keeps it with the job's bytes.
ln "$folder/tábla ütés ő.txt" job.txt
args=("$folder/tábla ütés ő.txt" "$folder/jelentés ű.txt")
report="$folder/jelentés ű.txt"
