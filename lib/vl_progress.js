// The album's long work ("Make previews", "Rebuild") with a progress bar: the count done
// and the time left, polled from the server's progress action while the work runs.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el } = VL;

  function formatDuration(seconds) {
    if (!Number.isFinite(seconds) || seconds < 0) return '';
    if (seconds < 60) return Math.ceil(seconds) + ' s';
    return Math.floor(seconds / 60) + ' min ' + Math.round(seconds % 60) + ' s';
  }

  const stageTitles = { reading: 'Reading the photos', previews: 'Making previews', placing: 'Placing the photos' };

  class ProgressView {
    constructor(root) {
      this.bar = el('progress', { attrs: { max: '1', value: '0', 'aria-label': 'Album work' } });
      this.text = el('span', { class: 'progress-text' });
      this.node = el('div', { class: 'progress', attrs: { role: 'status', 'aria-live': 'polite', hidden: true } }, this.bar, this.text);
      root.append(this.node);
    }

    // Runs `work` (a promise-making function) while polling `poll` for {stage, done, total}.
    async track(title, work, poll) {
      this.node.hidden = false;
      this.bar.removeAttribute('value');
      this.text.textContent = title + '…';
      let started = Date.now();
      let stage = null;
      let finished = false;
      const tick = async () => {
        while (!finished) {
          await new Promise((resolve) => setTimeout(resolve, 400));
          if (finished) break;
          let state;
          try {
            state = await poll();
          } catch (error) {
            continue;
          }
          if (finished || !state.total) continue;
          // Each stage has its own count, and its own time left.
          if (state.stage !== stage) {
            stage = state.stage;
            started = Date.now();
          }
          this.bar.max = state.total;
          this.bar.value = state.done;
          const elapsed = (Date.now() - started) / 1000;
          const left = state.done ? (elapsed / state.done) * (state.total - state.done) : NaN;
          this.text.textContent =
            (stageTitles[stage] || title) + ': ' + state.done + ' of ' + state.total + (Number.isFinite(left) ? ', about ' + formatDuration(left) + ' left' : '');
        }
      };
      const polling = tick();
      try {
        return await work();
      } finally {
        finished = true;
        await polling;
        this.node.hidden = true;
      }
    }
  }

  // The records a long piece of work ends with, with what the page wrote meanwhile laid over
  // them: the work read some photos before those writes, and the page must not show the
  // older values (the writes are stored, and the next read of the catalogue has them).
  function keepWritten(records, written) {
    if (!written || !written.size) return records;
    return records.map((record) => {
      const tags = written.get(record.photo);
      return tags ? Object.assign({}, record, tags) : record;
    });
  }

  VL.ProgressView = ProgressView;
  VL.keepWritten = keepWritten;
  VL.formatDuration = formatDuration;
})(window);
