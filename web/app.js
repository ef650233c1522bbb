// The helper page: shows the match state the plug-in sends and makes the page requests.
// Transport: the web view's own channel (window.chrome.webview) inside the game, or the browser
// overlay's WebSocket (/ws on this page's host) in a normal browser. Every text from the plug-in
// is rendered with textContent, never as markup.
(function () {
  'use strict';

  // The names this page gives the host's codes for the stage state, the round phase and a
  // unit's place; the match scripts of examples/ use the codes so. A code without a name here
  // is shown with its number, so a new code never hides what the host said.
  var STATE_NAMES = { 0: 'Not started', 1: 'Starting', 2: 'In progress', 3: 'Finished' };
  var PHASE_NAMES = { 0: 'Planning', 1: 'Combat', 2: 'Round over' };
  var LOCATION_NAMES = { 1: 'Board', 2: 'Bench' };

  var $ = function (id) { return document.getElementById(id); };

  // The teams added here are kept across reloads and new views, so that a player can delete a
  // team by the name they gave it: the game's ids mean nothing to a player, and the protocol
  // has no list of the game's teams. A browser without storage keeps them for this page only.
  var TEAMS_KEY = 'qel-helper.teams';
  function loadTeams() {
    try {
      var kept = JSON.parse(window.localStorage.getItem(TEAMS_KEY) || '[]');
      if (!Array.isArray(kept)) return [];
      return kept.filter(function (t) {
        return t && typeof t.id === 'string' && t.id && typeof t.name === 'string';
      }).map(function (t) { return { id: t.id, name: t.name, deleting: false, failed: false }; });
    } catch (e) {
      return [];
    }
  }
  function saveTeams() {
    try {
      window.localStorage.setItem(TEAMS_KEY, JSON.stringify(teams.map(function (t) {
        return { id: t.id, name: t.name };
      })));
    } catch (e) { /* kept for this page only */ }
  }
  function teamById(id) {
    for (var i = 0; i < teams.length; i++) if (teams[i].id === id) return teams[i];
    return null;
  }
  function teamLabel(id) {
    var team = teamById(id);
    return team ? '"' + team.name + '"' : '#' + id;
  }
  var webview = window.chrome && window.chrome.webview;
  var socket = null;
  var connected = !!webview;
  var everConnected = connected;
  var teams = loadTeams();   // teams this page added: {id, name, deleting, failed}
  var lastViewId = null;     // the browser overlay's view, to notice a new one
  var viewShown = true;      // the game shows the view (always so inside the game)
  var state = { stage: null, traits: [], bench: [], army: [] };
  var gameMode = (/game_mode=(\d+)/.exec(location.hash || location.search) || [])[1] || '';

  // ---- transport -------------------------------------------------------------------------
  // Returns whether the message went out: nothing is kept for later, as a request sent after a
  // reconnection would act on a state the player no longer sees.
  function send(message) {
    // The overlay spots "ready" and "close" by the exact text "type":"<name>", which
    // JSON.stringify writes.
    var text = JSON.stringify(message);
    if (webview) {
      webview.postMessage(text);
      return true;
    }
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(text);
      return true;
    }
    return false;
  }

  function connectSocket(delay) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var link = new WebSocket(scheme + location.host + '/ws');
    socket = link;
    link.onopen = function () {
      delay = 250;
      setConnected(true);
      send({ type: 'ready' });  // every link starts with a fresh snapshot
    };
    link.onmessage = function (event) { receive(event.data); };
    link.onclose = function () {
      if (socket !== link) return;
      setConnected(false);
      var next = Math.min(delay * 2, 4000);
      setTimeout(function () { connectSocket(next); }, delay);
    };
  }

  function receive(data) {
    var message = data;
    if (typeof data === 'string') {
      try { message = JSON.parse(data); } catch (e) { return; }
    }
    if (!message || typeof message !== 'object') return;
    var handler = handlers[message.type];
    if (handler) handler(message);
  }

  // ---- rendering -------------------------------------------------------------------------
  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function list(value) { return Array.isArray(value) ? value : []; }
  function text(value) { return typeof value === 'string' ? value : ''; }
  function number(value) { return typeof value === 'number' && isFinite(value) ? value : 0; }
  function named(names, kind, code) {
    return Object.prototype.hasOwnProperty.call(names, code) ? names[code] : kind + ' ' + code;
  }

  // Ids such as "Unit_Ashblade" read as "Ashblade"; a display name passes unchanged. The full
  // id stays in the element's title.
  function displayName(id) {
    var shown = id.replace(/^(Unit|Item|Trait)_/, '').replace(/_/g, ' ');
    return shown || id;
  }

  function nameNode(tag, className, id) {
    var node = el(tag, className, displayName(id));
    node.title = id;
    return node;
  }

  function hasMatchData() {
    return state.stage !== null || state.traits.length > 0 || state.bench.length > 0 ||
        state.army.length > 0;
  }

  function showMatch() {
    var any = hasMatchData();
    $('match').hidden = !any;
    $('waiting').hidden = any;
  }

  function showStage() {
    var stage = state.stage;
    if (!stage) {
      $('stage-round').textContent = '–';
      $('stage-detail').textContent = '';
      return;
    }
    $('stage-round').textContent = number(stage.stageNumber) + '-' + number(stage.roundNumber);
    $('stage-round').title = 'stage ' + number(stage.stageNumber) + ', round ' +
        number(stage.roundNumber) + ' (round index ' + number(stage.roundIndex) + ')';
    $('stage-detail').textContent = named(STATE_NAMES, 'State', number(stage.state)) + ' · ' +
        named(PHASE_NAMES, 'Phase', number(stage.phase)) + (gameMode ? ' · game mode ' + gameMode : '');
  }

  // A trait with level 0 is one the player has units for but no tier of yet.
  function showTraits() {
    var active = [], inactive = [];
    state.traits.forEach(function (t) {
      if (!t || typeof t !== 'object') return;
      (number(t.level) > 0 ? active : inactive).push(t);
    });
    active.sort(function (a, b) { return number(b.level) - number(a.level) || number(b.count) - number(a.count); });
    fillTraits($('traits'), active, true);
    fillTraits($('inactive-traits'), inactive, false);
    $('trait-count').textContent = active.length;
    $('traits-empty').hidden = active.length > 0;
    $('inactive-title').hidden = $('inactive-traits').hidden = inactive.length === 0;
  }

  function fillTraits(box, traits, active) {
    box.replaceChildren();
    traits.forEach(function (t) {
      var row = el('li', 'trait');
      row.appendChild(nameNode('span', 'name', text(t.name)));
      row.appendChild(el('span', 'members', number(t.count) + (number(t.count) === 1 ? ' unit' : ' units')));
      if (active) row.appendChild(el('span', 'tier', 'Tier ' + number(t.level)));
      box.appendChild(row);
    });
  }

  function showBench() {
    var box = $('bench');
    box.replaceChildren();
    state.bench.forEach(function (name) { box.appendChild(nameNode('li', 'bench-item', text(name))); });
    $('bench-count').textContent = state.bench.length;
    $('bench-empty').hidden = state.bench.length > 0;
  }

  function showArmy() {
    var box = $('army');
    box.replaceChildren();
    var units = state.army.filter(function (u) { return u && typeof u === 'object'; });
    units.forEach(function (u) {
      var row = el('li', 'unit');
      var head = el('div', 'unit-head');
      head.appendChild(nameNode('span', 'name', text(u.nameId)));
      head.appendChild(el('span', 'level', 'Level ' + number(u.level)));
      var place = el('span', 'place', named(LOCATION_NAMES, 'Place', number(u.location)));
      place.title = 'slot ' + number(u.slot);
      head.appendChild(place);
      row.appendChild(head);
      var equips = list(u.equips).map(text);
      var items = el('div', 'equips', equips.length ? equips.map(displayName).join(', ') : 'No items');
      if (equips.length) items.title = equips.join(', ');
      row.appendChild(items);
      box.appendChild(row);
    });
    $('army-count').textContent = units.length;
    $('army-empty').hidden = units.length > 0;
  }

  function showTeams() {
    var box = $('teams');
    box.replaceChildren();
    teams.forEach(function (team) {
      var item = el('li', 'team');
      item.appendChild(el('span', 'name', team.name));
      var remove = el('button', 'delete', team.deleting ? 'Deleting…' : 'Delete');
      remove.type = 'button';
      remove.disabled = team.deleting || !connected;
      remove.setAttribute('aria-label', 'Delete team ' + team.name);
      remove.addEventListener('click', function () {
        if (send({ type: 'deleteTeam', teamId: team.id })) {
          team.deleting = true;
          result('team-result', 'Deleting team "' + team.name + '"…', true);
          showTeams();
        }
      });
      item.appendChild(remove);
      // A team the game could not delete may be gone already (a team of an earlier game, say):
      // the player can take it off the list.
      if (team.failed && !team.deleting) {
        var forget = el('button', 'forget', 'Remove from list');
        forget.type = 'button';
        forget.setAttribute('aria-label', 'Remove team ' + team.name + ' from the list');
        forget.addEventListener('click', function () {
          teams = teams.filter(function (t) { return t !== team; });
          saveTeams();
          result('team-result', 'Team "' + team.name + '" taken off the list', true);
          showTeams();
        });
        item.appendChild(forget);
      }
      box.appendChild(item);
    });
    $('teams-empty').hidden = teams.length > 0;
  }

  function result(id, message, ok) {
    var box = $(id);
    box.textContent = message;
    box.className = 'result ' + (ok ? 'ok' : 'bad');
  }

  // Buttons that make a request work only while a link to the plug-in is up. Close is there
  // while the game shows the helper: in a normal browser, which shows the page all the time, it
  // is left out while the game does not (the strip above says what the game shows).
  function updateControls() {
    $('add-team-button').disabled = !connected || !$('team-name').value.trim();
    $('get-ticket').disabled = !connected;
    $('close').hidden = !viewShown;
    $('close').disabled = !connected;
    showTeams();
  }

  function setConnected(on) {
    connected = on;
    everConnected = everConnected || on;
    var badge = $('connection');
    badge.textContent = webview ? 'in game' : (on ? 'connected' : 'disconnected');
    badge.className = on ? 'badge on' : 'badge off';
    if (!on) {
      document.body.classList.add('stale');
      $('stale-mark').hidden = false;
      var notice = $('notice');
      if (!everConnected) {
        notice.textContent = 'Cannot reach the game, trying again…';
      } else if (hasMatchData()) {
        notice.textContent = 'Connection to the game lost: the last known state is shown, reconnecting…';
      } else {
        notice.textContent = 'Connection to the game lost, reconnecting…';
      }
      notice.hidden = false;
      // Answers to requests sent before are lost with the link.
      teams.forEach(function (t) { t.deleting = false; });
      // What the game shows is not known either until the link is back.
      $('view-state').textContent = 'What the game shows is not known while the link is down.';
      $('overlay-button').hidden = true;
    }
    updateControls();
  }

  function showOverlay(status) {
    $('overlay-strip').hidden = false;
    viewShown = !!status.view;
    var button = !!status.button && !viewShown;
    $('view-state').textContent = viewShown
      ? 'The game shows the helper now; Close closes it.'
      : button
        ? 'The game shows only the helper\'s button now (this browser shows the page all the same):'
        : 'The game shows nothing of the helper yet: its page is not ready.';
    $('overlay-button').hidden = !button;
    // A new view in the game loads the page afresh, and that page asks for a snapshot.
    var viewId = number(status.viewId);
    if (lastViewId !== null && viewId > 0 && viewId !== lastViewId) send({ type: 'ready' });
    lastViewId = viewId;
    updateControls();
  }

  function refresh() {
    showStage();
    showTraits();
    showBench();
    showArmy();
    showMatch();
  }

  var handlers = {
    init: function (m) {
      state.stage = m.stage && typeof m.stage === 'object' ? m.stage : null;
      state.traits = list(m.traits);
      state.bench = list(m.benchItems);
      state.army = list(m.armyUnits);
      refresh();
      // A snapshot is the whole state again: nothing shown is stale any more.
      document.body.classList.remove('stale');
      $('stale-mark').hidden = true;
      $('notice').hidden = true;
    },
    updateStage: function (m) { state.stage = m; refresh(); },
    activeTraits: function (m) { state.traits = list(m.traits); refresh(); },
    benchItems: function (m) { state.bench = list(m.items); refresh(); },
    armyUnits: function (m) { state.army = list(m.units); refresh(); },
    addTeamResult: function (m) {
      var name = text(m.teamName);
      var id = text(m.teamId);
      if (m.success && id) {
        // An id the game hands out again names the new team now.
        teams = teams.filter(function (t) { return t.id !== id; });
        teams.push({ id: id, name: name, deleting: false, failed: false });
        saveTeams();
        showTeams();
        result('team-result', 'Team "' + name + '" added', true);
        // The inputs are cleared only while they still hold what was added.
        if ($('team-name').value.trim() === name) {
          $('team-name').value = '';
          $('team-code').value = '';
          updateControls();
        }
      } else {
        result('team-result', 'The game could not add team "' + name + '"', false);
      }
    },
    deleteTeamResult: function (m) {
      var id = text(m.teamId);
      var label = teamLabel(id);
      if (m.success) {
        teams = teams.filter(function (t) { return t.id !== id; });
        saveTeams();
        result('team-result', 'Team ' + label + ' deleted', true);
      } else {
        teams.forEach(function (t) {
          if (t.id === id) {
            t.deleting = false;
            t.failed = true;
          }
        });
        result('team-result', 'The game could not delete team ' + label, false);
      }
      updateControls();
    },
    loginTicketResult: function (m) {
      // The ticket is a credential: the page only tells whether one came.
      var ok = !!m.success && typeof m.ticket === 'string' && m.ticket.length > 0;
      result('ticket-status', ok ? 'Login ticket received' : 'No login ticket', ok);
    },
    __overlay: showOverlay
  };

  // ---- controls --------------------------------------------------------------------------
  $('add-team').addEventListener('submit', function (event) {
    event.preventDefault();
    var name = $('team-name').value.trim();
    if (!name) return;
    if (send({ type: 'addTeam', teamName: name, teamCode: $('team-code').value.trim() })) {
      result('team-result', 'Adding team "' + name + '"…', true);
    }
  });
  $('team-name').addEventListener('input', updateControls);

  // Tabs: one section at a time, chosen by a tap or by the arrow keys on the tab row.
  var TABS = ['match', 'teams', 'login'];
  function selectTab(name, focus) {
    TABS.forEach(function (other) {
      var tab = $('tab-' + other);
      var selected = other === name;
      tab.setAttribute('aria-selected', selected ? 'true' : 'false');
      tab.tabIndex = selected ? 0 : -1;
      $('panel-' + other).hidden = !selected;
      if (selected && focus) tab.focus();
    });
  }
  TABS.forEach(function (name, index) {
    var tab = $('tab-' + name);
    tab.addEventListener('click', function () { selectTab(name, false); });
    tab.addEventListener('keydown', function (event) {
      var step = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      event.preventDefault();
      selectTab(TABS[(index + step + TABS.length) % TABS.length], true);
    });
  });
  $('get-ticket').addEventListener('click', function () {
    if (send({ type: 'getLoginTicket' })) result('ticket-status', 'Asking…', true);
  });
  $('close').addEventListener('click', function () { send({ type: 'close' }); });
  $('overlay-button').addEventListener('click', function () {
    send({ type: '__button', event: 5 });
  });

  $('waiting').textContent = 'Waiting for the match' + (gameMode ? ' (game mode ' + gameMode + ')' : '') + '…';

  refresh();
  if (webview) {
    webview.addEventListener('message', function (event) { receive(event.data); });
    setConnected(true);
    send({ type: 'ready' });
  } else {
    updateControls();
    connectSocket(250);
  }
})();
