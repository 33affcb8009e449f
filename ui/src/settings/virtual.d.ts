declare module 'virtual:settings-schema' {
  /** Serialised FileDescriptorProtos as base64, each after the files it imports. */
  export const SCHEMA_FILES: string[];
}
