// Unsaved edits anywhere in the console. Leaving the page or moving to another
// view asks first while any are left.

const dirty = new Set<string>();

export function setDirty(key: string, on: boolean): void {
  if (on) dirty.add(key);
  else dirty.delete(key);
}

export function anyDirty(): boolean {
  return dirty.size > 0;
}

export function clearDirty(): void {
  dirty.clear();
}

export const LEAVE_QUESTION = 'You have unsaved changes. Leave and lose them?';

export function confirmLeave(): boolean {
  if (!anyDirty()) return true;
  if (!window.confirm(LEAVE_QUESTION)) return false;
  dirty.clear();
  return true;
}

let installed = false;
export function installUnloadGuard(): void {
  if (installed) return;
  installed = true;
  window.addEventListener('beforeunload', (e) => {
    if (!anyDirty()) return;
    e.preventDefault();
    e.returnValue = '';
  });
}
