// Shows whether the desktop shell's bridge is present.
const state = document.getElementById('bridge-state');
if (state) state.textContent = window.__KELDANE__ ? 'desktop shell bridge: present' : 'desktop shell bridge: absent';
