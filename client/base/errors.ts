// Failures that callers tell apart by kind, not by their text.

// A packet whose nonce is already in the log: read before, refused again.
export class ReplayError extends Error {}
