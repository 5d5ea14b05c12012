// A modal dialog keeps the keyboard. Its owner makes everything behind it
// inert, so Tab and Shift+Tab reach only the dialog's own controls; focus
// moves into the dialog when it opens and is handed back when it closes.

/** The card of the modal dialog shown within `root`, if one is shown. */
export function modalCard(root: ParentNode): HTMLElement | null {
  return root.querySelector<HTMLElement>('[role="dialog"][aria-modal="true"]');
}

/** True when `element` lies inside a modal dialog's card. */
export function inModal(element: Element): boolean {
  return element.closest('[role="dialog"][aria-modal="true"]') !== null;
}

/**
 * Moves focus into the dialog shown within `root` (its card, which has
 * tabindex -1) and gives back what to run when the dialog goes: once the page
 * has applied the change, so the controls behind are no longer inert, focus
 * that was left nowhere (the removed dialog took it along) goes to the first
 * of `returnTo()` that takes it. Focus that another dialog has taken stays.
 */
export function holdFocus(root: ParentNode, returnTo: () => Iterable<HTMLElement | null | undefined>): () => void {
  modalCard(root)?.focus({ preventScroll: true });
  return () =>
    queueMicrotask(() => {
      const active = document.activeElement;
      if (active !== null && active !== document.body) return;
      for (const element of returnTo()) {
        if (!element?.isConnected) continue;
        element.focus({ preventScroll: true });
        if (document.activeElement === element) return;
      }
    });
}
