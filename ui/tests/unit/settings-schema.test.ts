import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { compileSettingsSchema } from '../../scripts/settings-schema-plugin';
import {
  all_settings,
  config_sections,
  find_setting,
  label_from_name,
  module_sections,
  search_settings,
} from '../../src/settings/schema';
import { current_setting, default_setting_value, setting_change, setting_value } from '../../src/settings/values';

// libprotobuf's own reading of the same descriptor set: sections, fields, types and enum values.
const ORACLE = `
import json, sys
from google.protobuf import descriptor_pb2, descriptor_pool
from google.protobuf.descriptor import FieldDescriptor as F
fs = descriptor_pb2.FileDescriptorSet()
fs.ParseFromString(open(sys.argv[1], 'rb').read())
pool = descriptor_pool.DescriptorPool()
for f in fs.file:
    pool.Add(f)
def scalar(f):
    if f.type == F.TYPE_BOOL: return 'bool'
    if f.type == F.TYPE_STRING: return 'string'
    if f.type == F.TYPE_BYTES: return 'bytes'
    if f.type in (F.TYPE_FLOAT, F.TYPE_DOUBLE): return 'float'
    if f.type == F.TYPE_ENUM: return 'enum'
    if f.type in (F.TYPE_MESSAGE, F.TYPE_GROUP): return 'unsupported'
    return 'int'
out = []
for kind, name in (('config', 'meshtastic.Config'), ('module', 'meshtastic.ModuleConfig')):
    for s in pool.FindMessageTypeByName(name).oneofs[0].fields:
        if s.message_type is None or s.name in ('sessionkey', 'device_ui'): continue
        fields = []
        for f in s.message_type.fields:
            t = scalar(f)
            repeated = f.label == F.LABEL_REPEATED
            row = {'path': s.name + '.' + f.name, 'json': f.json_name,
                   'type': 'list' if repeated else t, 'itemType': t if repeated else None}
            if f.enum_type is not None:
                row['choices'] = [v.name for v in f.enum_type.values]
            fields.append(row)
        out.append({'kind': kind, 'id': s.name, 'fields': fields})
print(json.dumps(out))
`;

function oracle() {
  const dir = mkdtempSync(join(tmpdir(), 'zorvi-oracle-'));
  try {
    const desc = join(dir, 'settings.desc');
    writeFileSync(desc, compileSettingsSchema());
    return JSON.parse(execFileSync('/usr/bin/python3', ['-c', ORACLE, desc], { encoding: 'utf8' }));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const field = (kind: string, path: string) => {
  const f = find_setting(kind, path);
  if (!f) throw new Error(`no ${path}`);
  return f;
};

describe('the settings list', () => {
  it('matches libprotobuf on every section, path, type, item type and enum value', () => {
    const expected = oracle();
    const ours = [...config_sections, ...module_sections].map((s) => ({
      kind: s.kind,
      id: s.id,
      fields: s.fields.map((f) => {
        const row: Record<string, unknown> = {
          path: f.path,
          json: f.json,
          type: f.type,
          itemType: f.itemType ?? null,
        };
        if (f.choices) row.choices = f.choices.map((c) => c.name);
        return row;
      }),
    }));
    expect(ours).toEqual(expected);
    expect(config_sections).toHaveLength(8);
    expect(module_sections).toHaveLength(17);
    expect(all_settings).toHaveLength(205);
    expect(all_settings.some((f) => f.section === 'sessionkey' || f.section === 'device_ui')).toBe(false);
  });

  it.each([
    ['tx_power', 'TX power'],
    ['wifi_psk', 'WiFi PSK'],
    ['node_info_broadcast_secs', 'Node info broadcast secs'],
    ['mesh_beacon', 'Mesh beacon'],
    ['ipv6_enabled', 'Ipv6 enabled'],
    ['hopLimit', 'Hop limit'],
  ])('labels %s as %s', (name, label) => {
    expect(label_from_name(name)).toBe(label);
  });

  it('labels sections from the table, else from the name', () => {
    expect(module_sections.find((s) => s.id === 'mesh_beacon')?.label).toBe('Mesh beacon');
    expect(module_sections.find((s) => s.id === 'tak')?.label).toBe('TAK (team awareness)');
    expect(config_sections.find((s) => s.id === 'lora')?.json).toBe('lora');
    expect(module_sections.find((s) => s.id === 'external_notification')?.json).toBe('externalNotification');
  });

  it.each([
    ['config', 'lora.hop_limit', 0, 7, undefined],
    ['config', 'lora.tx_power', 0, 30, 'dBm'],
    ['config', 'lora.spread_factor', 5, 12, undefined],
    ['module', 'ambient_lighting.current', 0, 31, undefined],
    ['module', 'ambient_lighting.red', 0, 255, undefined],
    ['module', 'ambient_lighting.green', 0, 255, undefined],
    ['module', 'ambient_lighting.blue', 0, 255, undefined],
    ['config', 'device.node_info_broadcast_secs', undefined, undefined, 's'],
  ])('%s %s has bounds %s to %s and unit %s', (kind, path, min, max, unit) => {
    const f = field(kind, path);
    expect([f.min, f.max, f.unit]).toEqual([min, max, unit]);
  });

  it('reads the flags from the metadata alone', () => {
    expect(field('config', 'device.serial_enabled').deprecated).toBe(false);
    for (const [kind, path] of [
      ['config', 'display.gps_format'],
      ['config', 'display.compass_north_top'],
      ['module', 'mqtt.json_enabled'],
      ['module', 'canned_message.enabled'],
      ['module', 'canned_message.allow_input_source'],
    ]) {
      expect(field(kind, path).deprecated, path).toBe(true);
    }
    for (const p of ['position.rx_gpio', 'position.tx_gpio', 'position.gps_en_gpio']) {
      expect(field('config', p).diyOnly, p).toBe(true);
    }
    expect(all_settings.filter((f) => f.advanced)).toEqual([]);
    expect(field('config', 'lora.hop_limit').keywords).toBe('hops|ttl|range|rebroadcast');
  });

  it('types message fields as unsupported and keeps list item types', () => {
    for (const [kind, path] of [
      ['config', 'network.ipv4_config'],
      ['module', 'mqtt.map_report_settings'],
      ['module', 'mesh_beacon.broadcast_offer_channel'],
    ]) {
      expect(field(kind, path).type, path).toBe('unsupported');
    }
    expect(field('module', 'remote_hardware.available_pins')).toMatchObject({ type: 'list', itemType: 'unsupported' });
    expect(field('module', 'mesh_beacon.broadcast_targets')).toMatchObject({ type: 'list', itemType: 'unsupported' });
    expect(field('config', 'lora.ignore_incoming')).toMatchObject({ type: 'list', itemType: 'int' });
    expect(field('config', 'security.admin_key')).toMatchObject({ type: 'list', itemType: 'bytes' });
    expect(field('config', 'security.private_key').type).toBe('bytes');
  });

  it('takes help texts from the schema comments', () => {
    expect(field('config', 'lora.hop_limit').help).toBe('How many times a packet may be repeated on its way.');
    expect(config_sections.find((s) => s.id === 'lora')?.help).toMatch(/region/);
  });
});

describe('setting values', () => {
  it('falls back to the defaults for missing sections', () => {
    expect(setting_value(field('config', 'lora.region'), {})).toBe('UNSET');
    expect(setting_value(field('config', 'bluetooth.mode'), { lora: {} })).toBe('RANDOM_PIN');
    expect(setting_value(field('config', 'bluetooth.enabled'), {})).toBe(false);
    expect(setting_value(field('config', 'lora.hop_limit'), { lora: { hopLimit: 3 } })).toBe(3);
    expect(default_setting_value(field('config', 'lora.ignore_incoming'))).toEqual([]);
    expect(default_setting_value(field('config', 'security.public_key'))).toBe('');
    expect(current_setting({ moduleConfig: { mqtt: { enabled: true } } }, 'module', 'mqtt.enabled')).toBe(true);
    expect(current_setting({}, 'config', 'lora.nothing')).toBeUndefined();
  });

  it('builds a pending change, or fails for an unlisted setting', () => {
    const c = setting_change('config', 'lora.region', 'EU_868', { config: { lora: { region: 'US' } } });
    expect(c).toMatchObject({
      key: 'config:lora.region',
      label: 'LoRa › Region',
      from: 'US',
      to: 'EU_868',
      change: { kind: 'config', section: 'lora', field: 'region', value: 'EU_868' },
    });
    expect(c.names?.UNSET).toBe('Unset');
    expect(c.names?.EU_868).toBe('EU 868');
    expect(() => setting_change('config', 'x.y', 1, {})).toThrow('unknown setting x.y');
  });
});

describe('settings search', () => {
  it.each([
    ['hop limit', 'lora.hop_limit'],
    ['TTL', 'lora.hop_limit'],
  ])('%s finds %s', (q, path) => {
    expect(search_settings(q).map((f) => f.path)).toContain(path);
  });

  it('finds nothing for a blank query and at most 60 in list order', () => {
    expect(search_settings('')).toEqual([]);
    expect(search_settings('   ')).toEqual([]);
    const many = search_settings('e');
    expect(many).toHaveLength(60);
    const order = many.map((f) => all_settings.indexOf(f));
    expect(order).toEqual([...order].sort((a, b) => a - b));
  });
});
