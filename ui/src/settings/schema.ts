// The settings list: every radio setting the front end shows, searches or changes, derived once
// from the schema files the page carries.
import {
  createFileRegistry,
  create,
  fromBinary,
  getOption,
  hasOption,
  isFieldSet,
  ScalarType,
  type DescEnum,
  type DescExtension,
  type DescField,
  type DescMessage,
} from '@bufbuild/protobuf';
import {
  FileDescriptorProtoSchema,
  FileDescriptorSetSchema,
  file_google_protobuf_descriptor,
  type FileDescriptorProto,
} from '@bufbuild/protobuf/wkt';
import { SCHEMA_FILES } from 'virtual:settings-schema';

export type SettingType = 'bool' | 'int' | 'float' | 'string' | 'bytes' | 'enum' | 'list' | 'unsupported';
export type SettingKind = 'config' | 'module';

export interface SettingChoice {
  name: string;
  label: string;
  help: string;
}

export interface SettingField {
  kind: SettingKind;
  section: string;
  sectionJson: string;
  sectionLabel: string;
  name: string;
  json: string;
  path: string;
  label: string;
  help: string;
  type: SettingType;
  itemType?: Exclude<SettingType, 'list'>;
  choices?: SettingChoice[];
  unit?: string;
  min?: number;
  max?: number;
  /** What the wire type of a whole-number field (or its items) can hold. */
  typeMin?: number;
  typeMax?: number;
  deprecated: boolean;
  advanced: boolean;
  diyOnly: boolean;
  keywords: string;
}

export interface SettingsSection {
  kind: SettingKind;
  id: string;
  json: string;
  label: string;
  help: string;
  fields: SettingField[];
}

const SECTION_LABELS: Record<string, string> = {
  device: 'Device',
  position: 'Position',
  power: 'Power',
  network: 'Network',
  display: 'Display',
  lora: 'LoRa',
  bluetooth: 'Bluetooth',
  security: 'Security',
  mqtt: 'MQTT',
  serial: 'Serial',
  external_notification: 'External notification',
  store_forward: 'Store & forward',
  range_test: 'Range test',
  telemetry: 'Telemetry',
  canned_message: 'Canned messages',
  audio: 'Audio',
  remote_hardware: 'Remote hardware',
  neighbor_info: 'Neighbor info',
  ambient_lighting: 'Ambient lighting',
  detection_sensor: 'Detection sensor',
  paxcounter: 'Paxcounter',
  statusmessage: 'Status message',
  tak: 'TAK (team awareness)',
};

const EXCLUDED_SECTIONS = new Set(['sessionkey', 'device_ui']);

const ACRONYMS = new Set(
  (
    'gps mqtt tls ip dns ntp lora pin id url led tz ble pa rx tx i2c oled mui psk json sds utc ' +
    'rtttl pax snr rssi gpio tft ttl dfu ota api wifi eth'
  ).split(' '),
);

export function label_from_name(name: string): string {
  const pieces = name
    .replace(/([a-z])([A-Z])/g, '$1_$2')
    .split('_')
    .filter((p) => p)
    .map((p) => p.toLowerCase());
  const words = pieces.map((p, i) => {
    if (ACRONYMS.has(p)) return p.toUpperCase();
    return i === 0 ? p.charAt(0).toUpperCase() + p.slice(1) : p;
  });
  return words.join(' ').replace(/\bWIFI\b/, 'WiFi');
}

function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function oneLine(text: string | undefined): string {
  return (text ?? '').replace(/\s+/g, ' ').trim();
}

/** Documentation comments by full schema name (no leading dot), from each file's source info. */
function helpTable(files: FileDescriptorProto[]): Map<string, string> {
  const help = new Map<string, string>();
  for (const file of files) {
    const comments = new Map<string, string>();
    for (const loc of file.sourceCodeInfo?.location ?? []) {
      const text = oneLine(loc.leadingComments) || oneLine(loc.trailingComments);
      if (text) comments.set(loc.path.join('.'), text);
    }
    const put = (name: string, path: number[]) => {
      const text = comments.get(path.join('.'));
      if (text) help.set(name, text);
    };
    const walkEnum = (e: FileDescriptorProto['enumType'][number], scope: string, path: number[]) => {
      const full = `${scope}.${e.name}`;
      put(full, path);
      e.value.forEach((v, i) => put(`${full}.${v.name}`, [...path, 2, i]));
    };
    const walkMessage = (m: FileDescriptorProto['messageType'][number], scope: string, path: number[]) => {
      const full = `${scope}.${m.name}`;
      put(full, path);
      m.field.forEach((f, i) => put(`${full}.${f.name}`, [...path, 2, i]));
      m.nestedType.forEach((n, i) => walkMessage(n, full, [...path, 3, i]));
      m.enumType.forEach((e, i) => walkEnum(e, full, [...path, 4, i]));
    };
    file.messageType.forEach((m, i) => walkMessage(m, file.package, [4, i]));
    file.enumType.forEach((e, i) => walkEnum(e, file.package, [5, i]));
  }
  return help;
}

function loadSchema() {
  const files = SCHEMA_FILES.map((b) => fromBinary(FileDescriptorProtoSchema, decodeBase64(b)));
  const registry = createFileRegistry(
    create(FileDescriptorSetSchema, { file: [file_google_protobuf_descriptor.proto, ...files] }),
  );
  return { registry, help: helpTable(files) };
}

const { registry, help: HELP } = loadSchema();

function extension(name: string): DescExtension {
  const ext = registry.getExtension(name);
  if (!ext) throw new Error(`the carried schema lacks ${name}`);
  return ext;
}

const FIELD_META = extension('meshtastic.field_metadata');
const ENUM_VALUE_META = extension('meshtastic.enum_value_metadata');

type Meta = Record<string, any> & { $typeName: string };

function metaOf(desc: DescField | DescEnum['values'][number], ext: DescExtension): Meta | null {
  if (!hasOption(desc as any, ext)) return null;
  return getOption(desc as any, ext) as Meta;
}

function isSet(meta: Meta, name: string): boolean {
  const field = (FIELD_META.message as DescMessage).fields.find((f) => f.name === name);
  return !!field && isFieldSet(meta as any, field);
}

function scalarType(t: ScalarType): Exclude<SettingType, 'list' | 'enum' | 'unsupported'> {
  switch (t) {
    case ScalarType.BOOL:
      return 'bool';
    case ScalarType.STRING:
      return 'string';
    case ScalarType.BYTES:
      return 'bytes';
    case ScalarType.FLOAT:
    case ScalarType.DOUBLE:
      return 'float';
    default:
      return 'int';
  }
}

function intLimits(t: ScalarType): [number, number] | null {
  switch (t) {
    case ScalarType.INT32:
    case ScalarType.SINT32:
    case ScalarType.SFIXED32:
      return [-(2 ** 31), 2 ** 31 - 1];
    case ScalarType.UINT32:
    case ScalarType.FIXED32:
      return [0, 2 ** 32 - 1];
    case ScalarType.UINT64:
    case ScalarType.FIXED64:
      return [0, Number.MAX_SAFE_INTEGER];
    case ScalarType.INT64:
    case ScalarType.SINT64:
    case ScalarType.SFIXED64:
      return [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER];
    default:
      return null;
  }
}

function choicesOf(e: DescEnum): SettingChoice[] {
  return e.values.map((v) => {
    const meta = metaOf(v, ENUM_VALUE_META);
    return {
      name: v.name,
      label: meta?.label ? String(meta.label) : label_from_name(v.name),
      help: HELP.get(`${e.typeName}.${v.name}`) ?? '',
    };
  });
}

function buildField(kind: SettingKind, section: Omit<SettingsSection, 'fields'>, msg: DescMessage, f: DescField): SettingField {
  const meta = metaOf(f, FIELD_META);
  const out: SettingField = {
    kind,
    section: section.id,
    sectionJson: section.json,
    sectionLabel: section.label,
    name: f.name,
    json: f.jsonName,
    path: `${section.id}.${f.name}`,
    label: meta?.label ? String(meta.label) : label_from_name(f.name),
    help: (meta?.description ? String(meta.description) : '') || HELP.get(`${msg.typeName}.${f.name}`) || '',
    type: 'unsupported',
    deprecated: !!meta?.deprecated || !!meta?.deprecatedSince,
    advanced: !!meta?.adminOnly,
    diyOnly: !!meta?.diyOnly,
    keywords: meta?.keywords ? String(meta.keywords) : '',
  };
  if (f.fieldKind === 'scalar') {
    out.type = scalarType(f.scalar);
  } else if (f.fieldKind === 'enum') {
    out.type = 'enum';
    out.choices = choicesOf(f.enum);
  } else if (f.fieldKind === 'list') {
    out.type = 'list';
    if (f.listKind === 'scalar') out.itemType = scalarType(f.scalar);
    else if (f.listKind === 'enum') {
      out.itemType = 'enum';
      out.choices = choicesOf(f.enum);
    } else out.itemType = 'unsupported';
  }
  const limits = (f.fieldKind === 'scalar' || (f.fieldKind === 'list' && f.listKind === 'scalar')) ? intLimits(f.scalar) : null;
  if (limits) [out.typeMin, out.typeMax] = limits;
  if (meta?.unit) out.unit = String(meta.unit);
  if (meta && isSet(meta, 'min_value')) out.min = Number(meta.minValue);
  if (meta && isSet(meta, 'max_value')) out.max = Number(meta.maxValue);
  return out;
}

function buildSections(kind: SettingKind, typeName: string): SettingsSection[] {
  const msg = registry.getMessage(typeName);
  if (!msg) throw new Error(`the carried schema lacks ${typeName}`);
  const oneof = msg.oneofs[0];
  const out: SettingsSection[] = [];
  for (const f of oneof?.fields ?? []) {
    if (f.fieldKind !== 'message' || EXCLUDED_SECTIONS.has(f.name)) continue;
    const head = {
      kind,
      id: f.name,
      json: f.jsonName,
      label: SECTION_LABELS[f.name] ?? label_from_name(f.name),
      help: HELP.get(f.message.typeName) ?? '',
    };
    out.push({ ...head, fields: f.message.fields.map((sf) => buildField(kind, head, f.message, sf)) });
  }
  return out;
}

export const config_sections: SettingsSection[] = buildSections('config', 'meshtastic.Config');
export const module_sections: SettingsSection[] = buildSections('module', 'meshtastic.ModuleConfig');
export const settings_sections: SettingsSection[] = [...config_sections, ...module_sections];
export const all_settings: SettingField[] = settings_sections.flatMap((s) => s.fields);

export const SEARCH_LIMIT = 60;

export function search_settings(query: string): SettingField[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w);
  if (words.length === 0) return [];
  const out: SettingField[] = [];
  for (const f of all_settings) {
    const hay = [f.label, f.path, f.help, f.keywords, f.section].join(' ').toLowerCase();
    if (words.every((w) => hay.includes(w))) {
      out.push(f);
      if (out.length === SEARCH_LIMIT) break;
    }
  }
  return out;
}

export function find_setting(kind: string, path: string): SettingField | undefined {
  return all_settings.find((f) => f.kind === kind && f.path === path);
}

export function find_section(kind: string, id: string): SettingsSection | undefined {
  return settings_sections.find((s) => s.kind === kind && s.id === id);
}
