// The test window's initialization script: records what it found at the
// moment it ran, so the page can report whether it ran first.
window.__TEST_INIT = {
  count: (window.__TEST_INIT ? window.__TEST_INIT.count : 0) + 1,
  api: typeof window.__WEFT__,
  fixture: typeof window.FIXTURE,
  scripts: document.scripts ? document.scripts.length : 0,
};
