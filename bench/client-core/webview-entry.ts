import { runCoreBench } from './suite';

(globalThis as { __coreBench?: typeof runCoreBench }).__coreBench = runCoreBench;
