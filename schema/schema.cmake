# The schema files, relative to this folder. A new area of the schema is one more line here;
# the generator and the test oracle both follow this list. Each file comes after the files it
# imports: the embedded descriptor set keeps this order.
set(MESHTASTIC_SCHEMA_FILES
  meshtastic/portnums.proto
  meshtastic/xmodem.proto
  meshtastic/mesh.proto
  meshtastic/channel.proto
  meshtastic/device_ui.proto
  meshtastic/config.proto
  meshtastic/connection_status.proto
  meshtastic/module_config.proto
  meshtastic/telemetry.proto
  meshtastic/node.proto
  meshtastic/mesh_payloads.proto
  meshtastic/from_radio.proto
  meshtastic/admin.proto
  meshtastic/apponly.proto
  meshtastic/localonly.proto
  meshtastic/clientonly.proto
  meshtastic/remote_hardware.proto
  meshtastic/storeforward.proto
)

# Files that only define options the schema's fields carry (the settings screens' metadata): they
# reach the descriptor set through imports, and no codec is generated for them.
set(MESHTASTIC_OPTION_FILES
  meshtastic/field_metadata.proto
)

# Files the codec is generated from but that are not part of the embedded Meshtastic schema:
# the descriptor messages the schema look-ups decode it with.
set(MESHTASTIC_CODEC_ONLY_FILES
  zorvi/descriptor_view.proto
)
