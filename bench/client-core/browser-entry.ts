import { runCoreBench } from './suite';

runCoreBench(indexedDB, (line) => console.log(line))
  .catch((e) => console.log('failed: ' + (e instanceof Error ? e.message : String(e))))
  .finally(() => { (globalThis as { benchDone?: boolean }).benchDone = true; });
