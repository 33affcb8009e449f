// The owner fields of the User page.
export interface UserField {
  name: string;
  json: string;
  label: string;
  option: string;
  help: string;
  /** Length limit of a text field; switches have none. */
  max?: number;
}

export const USER_FIELDS: UserField[] = [
  {
    name: 'long_name',
    json: 'longName',
    label: 'Long name',
    option: '--set-owner',
    help: 'Shown to everyone in range. Use something generic: not your name, street or group.',
    max: 39,
  },
  {
    name: 'short_name',
    json: 'shortName',
    label: 'Short name',
    option: '--set-owner-short',
    help: 'Up to 4 characters, shown on small screens and maps.',
    max: 4,
  },
  {
    name: 'is_unmessagable',
    json: 'isUnmessagable',
    label: "Don't accept direct messages",
    option: '--set-is-unmessageable',
    help: 'For relays and other unattended radios.',
  },
  {
    name: 'is_licensed',
    json: 'isLicensed',
    label: 'Licensed amateur (ham) mode',
    option: '--set-ham',
    help: 'Uses your callsign as the name and TURNS ENCRYPTION OFF, as amateur radio rules require.',
  },
];
