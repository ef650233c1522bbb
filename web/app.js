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
  var webview = window.chrome && window.chrome.webview;
  var socket = null;
  var connected = !!webview;
  var everConnected = connected;
  var teams = [];            // teams this page added: {id, name, deleting}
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
      item.appendChild(el('span', 'id', '#' + team.id));
      var remove = el('button', 'delete', team.deleting ? 'Deleting…' : 'Delete');
      remove.type = 'button';
      remove.disabled = team.deleting || !connected;
      remove.setAttribute('aria-label', 'Delete team ' + team.name);
      remove.addEventListener('click', function () {
        if (send({ type: 'deleteTeam', teamId: team.id })) {
          team.deleting = true;
          showTeams();
        }
      });
      item.appendChild(remove);
      box.appendChild(item);
    });
  }

  function result(id, message, ok) {
    var box = $(id);
    box.textContent = message;
    box.className = 'result ' + (ok ? 'ok' : 'bad');
  }

  // Buttons that make a request work only while a link to the plug-in is up; Close also needs
  // the view to be shown.
  function updateControls() {
    $('add-team-button').disabled = !connected || !$('team-name').value.trim();
    $('delete-team-button').disabled = !connected || !$('delete-team-id').value.trim();
    $('get-ticket').disabled = !connected;
    $('close').disabled = !connected || !viewShown;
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
      $('view-state').textContent = 'not known while disconnected';
      $('overlay-button').hidden = true;
    }
    updateControls();
  }

  function showOverlay(status) {
    $('overlay-strip').hidden = false;
    viewShown = !!status.view;
    $('view-state').textContent = viewShown ? 'helper open' : (status.button ? 'button shown' : 'helper closed');
    $('overlay-button').hidden = !(status.button && !viewShown);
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
      $('notice').hidden = true;
    },
    updateStage: function (m) { state.stage = m; refresh(); },
    activeTraits: function (m) { state.traits = list(m.traits); refresh(); },
    benchItems: function (m) { state.bench = list(m.items); refresh(); },
    armyUnits: function (m) { state.army = list(m.units); refresh(); },
    addTeamResult: function (m) {
      var name = text(m.teamName);
      if (m.success) {
        teams.push({ id: text(m.teamId), name: name, deleting: false });
        showTeams();
        result('team-result', 'Team "' + name + '" added as #' + text(m.teamId), true);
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
      if (m.success) {
        teams = teams.filter(function (t) { return t.id !== id; });
        if ($('delete-team-id').value.trim() === id) $('delete-team-id').value = '';
        result('team-result', 'Team #' + id + ' deleted', true);
      } else {
        teams.forEach(function (t) { if (t.id === id) t.deleting = false; });
        result('team-result', 'The game could not delete team #' + id, false);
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
  $('delete-team').addEventListener('submit', function (event) {
    event.preventDefault();
    var id = $('delete-team-id').value.trim();
    if (!id) return;
    if (send({ type: 'deleteTeam', teamId: id })) result('team-result', 'Deleting team #' + id + '…', true);
  });
  ['team-name', 'delete-team-id'].forEach(function (id) { $(id).addEventListener('input', updateControls); });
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
