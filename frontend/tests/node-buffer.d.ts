// The part of Node's Buffer the unit tests use as the reference base64 codec.
declare const Buffer: {
  from(text: string, encoding: 'base64'): Uint8Array;
  from(bytes: Uint8Array): { toString(encoding: 'base64'): string };
};
