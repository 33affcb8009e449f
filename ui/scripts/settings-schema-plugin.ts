// Compiles the schema files that the settings screens read into serialised file descriptors
// at build time, so the page carries the same schema as the back end without a copy in git.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fromBinary, toBinary } from '@bufbuild/protobuf';
import { FileDescriptorProtoSchema, FileDescriptorSetSchema } from '@bufbuild/protobuf/wkt';
import type { Plugin } from 'vite';

export const SCHEMA_DIR = fileURLToPath(new URL('../../schema', import.meta.url));
export const SETTINGS_SCHEMA_FILES = [
  'meshtastic/device_ui.proto',
  'meshtastic/field_metadata.proto',
  'meshtastic/channel.proto',
  'meshtastic/config.proto',
  'meshtastic/module_config.proto',
];
const ID = 'virtual:settings-schema';

/** The descriptor set of the settings files, imports first, with their comments. */
export function compileSettingsSchema(): Uint8Array {
  const dir = mkdtempSync(join(tmpdir(), 'zorvi-schema-'));
  try {
    const out = join(dir, 'settings.desc');
    execFileSync(
      'protoc',
      ['-I', SCHEMA_DIR, '--include_imports', '--include_source_info', `--descriptor_set_out=${out}`, ...SETTINGS_SCHEMA_FILES],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    );
    return new Uint8Array(readFileSync(out));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function settingsSchemaPlugin(): Plugin {
  return {
    name: 'zorvi-settings-schema',
    resolveId(id) {
      return id === ID ? `\0${ID}` : null;
    },
    load(id) {
      if (id !== `\0${ID}`) return null;
      for (const f of SETTINGS_SCHEMA_FILES) this.addWatchFile(join(SCHEMA_DIR, f));
      const set = fromBinary(FileDescriptorSetSchema, compileSettingsSchema());
      // descriptor.proto comes from the protobuf runtime itself.
      const files = set.file
        .filter((f) => f.name !== 'google/protobuf/descriptor.proto')
        .map((f) => Buffer.from(toBinary(FileDescriptorProtoSchema, f)).toString('base64'));
      return `export const SCHEMA_FILES = ${JSON.stringify(files)};\n`;
    },
  };
}
