// Drives the round-trip benchmark from inside the page, through a bare message handler or the
// shell's bridge. Every call carries its phase, lane and sequence number so that the native side
// can time the gaps between arrivals of one lane.
(async () => {
  // The bare program installs benchCall; on the shell's bridge the page calls a command.
  const call = window.benchCall || ((message) => window.tovanInvoke('bench_echo', message));
  const params = new URLSearchParams(location.search);
  const calls = Number(params.get('calls') || 10000);
  const inFlight = Number(params.get('inflight') || 64);
  const warmUp = Number(params.get('warmup') || 500);

  async function phase(id, lanes, count) {
    let issued = 0;
    async function lane(index) {
      for (let seq = 0; issued < count; seq++) {
        issued++;
        await call({ phase: id, lane: index, seq });
      }
    }
    const running = [];
    for (let index = 0; index < lanes; index++) running.push(lane(index));
    await Promise.all(running);
  }

  try {
    await phase(0, 1, warmUp);
    await phase(1, 1, calls);
    await phase(2, inFlight, calls);
    document.getElementById('state').textContent = 'Done';
    await call({ done: true });
  } catch (error) {
    await call({ error: String(error) });
  }
})();
