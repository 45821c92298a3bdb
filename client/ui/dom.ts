// Helpers of the interface that every view may use and that use no view.

// A refused clipboard write is ignored: callers confirm anyway.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // refused or unavailable
  }
}
