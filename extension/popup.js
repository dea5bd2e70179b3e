// Toolbar popup: adds the active tab to Tavlin Workspaces as a new item, into the workspace whose
// tab group holds the tab, or into a workspace the user picks.

const SWATCHES = {
  grey: '#9aa0a6',
  blue: '#4285f4',
  red: '#ea4335',
  yellow: '#fbbc04',
  green: '#34a853',
  pink: '#e91e63',
  purple: '#9c27b0',
  cyan: '#00acc1',
  orange: '#ff6d00',
};

const status = document.getElementById('status');
const list = document.getElementById('workspaces');

function show(text) {
  status.textContent = text;
}

async function add(tabId, workspace) {
  list.hidden = true;
  const answer = await chrome.runtime.sendMessage({ kind: 'add_tab', tabId, workspaceId: workspace.id });
  if (answer && answer.sent) {
    show(`Added to ${workspace.name || 'its workspace'}.`);
    setTimeout(() => window.close(), 1200);
  } else {
    show('Tavlin Workspaces is not running.');
  }
}

async function main() {
  const state = await chrome.runtime.sendMessage({ kind: 'popup_state' });
  if (!state || !state.connected) return show('Tavlin Workspaces is not running.');
  if (!state.tab || !state.tab.url) return show('This tab has no address to add.');
  if (state.workspaceId !== null) {
    const workspace = state.workspaces.find((w) => w.id === state.workspaceId) ?? { id: state.workspaceId, name: '' };
    return add(state.tab.id, workspace);
  }
  if (state.workspaces.length === 0) {
    return show('Open a link from Tavlin Workspaces first: the extension learns your workspaces from the app.');
  }
  show('Add this tab to:');
  for (const workspace of state.workspaces) {
    const button = document.createElement('button');
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    if (SWATCHES[workspace.color]) swatch.style.background = SWATCHES[workspace.color];
    button.append(swatch, document.createTextNode(workspace.name));
    button.addEventListener('click', () => add(state.tab.id, workspace));
    const item = document.createElement('li');
    item.append(button);
    list.append(item);
  }
  list.hidden = false;
}

main().catch(() => show('Tavlin Workspaces is not running.'));
