// Style sheets imported for their side effect; esbuild inlines them.
declare module '*.css';
