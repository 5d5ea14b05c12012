// What the page lets go of when an element that showed a job's media leaves
// the page ("Clear finished", a track switch, leaving a screen): a removed
// element would otherwise keep its media pipeline, buffered audio or canvas
// bitmap until the garbage collector gets round to it.

/** Svelte action for an audio element: on removal, drops its source so the web view frees its media at once. */
export function releaseMediaOnRemoval(element: HTMLMediaElement) {
  return {
    destroy() {
      element.removeAttribute('src');
      element.load();
    },
  };
}

/** Svelte action for a canvas: on removal, shrinks its bitmap to nothing. */
export function releaseCanvasOnRemoval(canvas: HTMLCanvasElement) {
  return {
    destroy() {
      canvas.width = 0;
      canvas.height = 0;
    },
  };
}
