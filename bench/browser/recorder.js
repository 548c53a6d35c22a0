// The call page's recorder: hands each render quantum's two input channels
// to the page, until told to stop. Runs on the browser's audio thread.
class Recorder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.running = true;
    this.port.onmessage = () => { this.running = false; };
  }
  process(inputs) {
    if (!this.running) return false;
    const input = inputs[0];
    const frames = input.length ? input[0].length : 128;
    const left = input[0] ? input[0].slice() : new Float32Array(frames);
    const right = input[1] ? input[1].slice() : new Float32Array(frames);
    this.port.postMessage([left, right]);
    return true;
  }
}
registerProcessor("recorder", Recorder);
