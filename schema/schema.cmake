# The schema files, relative to this folder. A new area of the schema is one more line here;
# the generator and the test oracle both follow this list.
set(MESHTASTIC_SCHEMA_FILES
  meshtastic/portnums.proto
  meshtastic/xmodem.proto
  meshtastic/mesh.proto
)
