// The words and phrases of the script language, as the suggestions and the reference offer them.

export interface ScriptWord {
  word: string;
  syntax: string;
  about: string;
  example: string;
}

export interface Phrase {
  insert: string;
  about: string;
}

export const SCRIPT_WORDS: readonly ScriptWord[] = [
  {
    word: 'meshtastic',
    syntax: 'meshtastic --option value …',
    about: 'Run a command, exactly as the official CLI takes it. The word itself is optional.',
    example: 'meshtastic --sendtext "Base up" --ch-index 1',
  },
  {
    word: 'when',
    syntax: 'when <event>',
    about: 'Do the indented lines below every time something happens.',
    example: 'when message on "Storm Ops" contains "status"',
  },
  {
    word: 'every',
    syntax: 'every <interval> · every day at <time> · every monday at <time>',
    about: 'Do the indented lines on a schedule (once a minute at most).',
    example: 'every day at 20:00',
  },
  { word: 'at', syntax: 'at <time>', about: 'Every day at that time (short for every day at …).', example: 'at 8:00' },
  {
    word: 'if',
    syntax: 'if <check>',
    about: 'Do the indented lines only when the check is true.',
    example: 'if battery of !a3f2c19e below 30',
  },
  { word: 'else', syntax: 'else · else if <check>', about: 'After an if: what to do otherwise.', example: 'else' },
  { word: 'wait', syntax: 'wait <duration>', about: 'Pause before the next line.', example: 'wait 2m' },
  {
    word: 'log',
    syntax: 'log <text>',
    about: "Write a line to the script's output. Nothing is sent.",
    example: 'log Relay is fine',
  },
  { word: 'stop', syntax: 'stop', about: 'End this block here.', example: 'stop' },
];

export const EVENT_PHRASES: readonly Phrase[] = [
  { insert: 'message', about: 'Any text message arrives' },
  { insert: 'message on ', about: '…on a channel (name in quotes, or a number)' },
  { insert: 'message from ', about: '…from a node (its !id or name)' },
  { insert: 'message contains ""', about: '…containing some text (any case)' },
  { insert: 'direct message', about: 'A message sent only to you' },
  { insert: 'a new node appears', about: 'A radio is heard for the first time' },
  { insert: 'node ', about: 'node !id appears · node !id silent for 2h' },
  { insert: 'battery of ', about: 'battery of !id below 30' },
  { insert: 'connected', about: 'The radio connects' },
  { insert: 'disconnected', about: 'The radio drops' },
];

export const CHECK_PHRASES: readonly Phrase[] = [
  { insert: 'battery of ', about: 'battery of !id below 30 · above 80' },
  { insert: 'node ', about: 'node !id heard within 1h · node !id silent for 2h' },
  { insert: 'message contains ""', about: 'The message that started this block contains some text' },
  { insert: 'message from ', about: '…came from a node' },
  { insert: 'message on ', about: '…came on a channel' },
  { insert: 'time between 22:00 and 6:00', about: 'The time now is in a range (can cross midnight)' },
  { insert: 'not ', about: 'The opposite of a check' },
];

const WEEK = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];

export const SCHEDULE_PHRASES: readonly Phrase[] = [
  { insert: 'day at 20:00', about: 'Every day, local time' },
  ...WEEK.map((d) => ({ insert: `${d} at 9:00`, about: 'Every week' })),
  ...['5m', '15m', '30m', '1h', '6h', '12h'].map((i) => ({ insert: i, about: 'At that interval' })),
];

export const DURATIONS: readonly string[] = ['30s', '1m', '2m', '5m', '10m', '30m', '1h', '2h', '6h', '1d'];

export const FILL_INS: readonly Phrase[] = [
  { insert: '{sender}', about: 'Who sent the message (name)' },
  { insert: '{sender_id}', about: 'Who sent the message (!id)' },
  { insert: '{text}', about: 'The message' },
  { insert: '{channel}', about: "Its channel's name" },
  { insert: '{channel_index}', about: "Its channel's number" },
  { insert: '{node}', about: 'The node an event is about (name)' },
  { insert: '{node_id}', about: 'The node an event is about (!id)' },
  { insert: '{battery}', about: "That node's battery level" },
  { insert: '{time}', about: 'The time now' },
  { insert: '{date}', about: "Today's date" },
];

export const CHANNEL_FIELDS: readonly Phrase[] = [
  { insert: 'name', about: "The channel's name (up to 11 characters)" },
  { insert: 'psk', about: 'Its key: random, none, default, simple0…simple10, or base64:/0x…' },
  { insert: 'uplink_enabled', about: 'Send its messages to MQTT (true/false)' },
  { insert: 'downlink_enabled', about: 'Bring MQTT messages into it (true/false)' },
  { insert: 'module_settings.position_precision', about: 'How precisely positions are shared on it (0 = off, 32 = exact)' },
  { insert: 'module_settings.is_muted', about: 'Mute it on the radio (true/false)' },
];
