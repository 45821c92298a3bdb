// The worker's program, bundled on its own by the document build.
declare module 'velocrin:qr-worker' {
  const source: string;
  export default source;
}
