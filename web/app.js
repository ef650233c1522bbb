// The helper page: shows the match state the plug-in sends and makes the page requests.
// Transport: the web view's own channel (window.chrome.webview) inside the game, or the browser
// overlay's WebSocket (/ws on this page's host) in a normal browser. Every text from the plug-in
// is rendered with textContent, never as markup.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };
  var webview = window.chrome && window.chrome.webview;
  var socket = null;
  var outbox = [];
  var teams = [];          // teams this page added: {id, name}
  var overlay = null;      // last overlay status, browser only

  // ---- transport -------------------------------------------------------------------------
  function send(message) {
    // The overlay spots "ready" and "close" by the exact text "type":"<name>", which
    // JSON.stringify writes.
    var text = JSON.stringify(message);
    if (webview) {
      webview.postMessage(text);
    } else if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(text);
    } else {
      outbox.push(text);
    }
  }

  function setConnection(text, on) {
    var badge = $('connection');
    badge.textContent = text;
    badge.className = on ? 'badge on' : 'badge';
  }

  function connectSocket(delay) {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/ws');
    socket.onopen = function () {
      setConnection('connected', true);
      delay = 250;
      var waiting = outbox;
      outbox = [];
      waiting.forEach(function (text) { socket.send(text); });
    };
    socket.onmessage = function (event) { receive(event.data); };
    socket.onclose = function () {
      setConnection('disconnected', false);
      var next = Math.min((delay || 250) * 2, 4000);
      setTimeout(function () {
        connectSocket(next);
        send({ type: 'ready' });  // a new link gets a fresh snapshot
      }, next);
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

  function showStage(stage) {
    if (!stage) return;
    $('stage').textContent = stage.stageNumber;
    $('round').textContent = stage.roundNumber;
    $('stage-detail').textContent = 'round index ' + stage.roundIndex + ' · state ' +
        stage.state + ' · phase ' + stage.phase;
  }

  function showTraits(traits) {
    var box = $('traits');
    box.replaceChildren();
    list(traits).forEach(function (t) {
      var item = el('li', 'trait');
      item.appendChild(el('span', 'name', t.name));
      item.appendChild(el('span', 'count-of', ' ×' + t.count));
      item.appendChild(el('span', 'level', 'L' + t.level));
      box.appendChild(item);
    });
    $('trait-count').textContent = list(traits).length;
  }

  function showBench(items) {
    var box = $('bench');
    box.replaceChildren();
    list(items).forEach(function (name) { box.appendChild(el('li', 'bench-item', name)); });
    $('bench-count').textContent = list(items).length;
  }

  function showArmy(units) {
    var body = $('army').tBodies[0];
    body.replaceChildren();
    list(units).forEach(function (u) {
      var row = el('tr', 'unit');
      row.appendChild(el('td', 'name', u.nameId));
      row.appendChild(el('td', 'slot', u.slot));
      row.appendChild(el('td', 'location', u.location));
      row.appendChild(el('td', 'level', u.level));
      var equips = list(u.equips);
      row.appendChild(el('td', 'equips', equips.length ? equips.join(', ') : '—'));
      body.appendChild(row);
    });
    $('army-count').textContent = list(units).length;
  }

  function showTeams() {
    var box = $('teams');
    box.replaceChildren();
    teams.forEach(function (team) {
      var item = el('li', 'team');
      item.appendChild(el('span', 'name', team.name));
      item.appendChild(el('span', 'id', '#' + team.id));
      var remove = el('button', 'delete', 'Delete');
      remove.type = 'button';
      remove.addEventListener('click', function () {
        send({ type: 'deleteTeam', teamId: team.id });
      });
      item.appendChild(remove);
      box.appendChild(item);
    });
  }

  function result(id, text, ok) {
    var box = $(id);
    box.textContent = text;
    box.className = 'result ' + (ok ? 'ok' : 'bad');
  }

  function showOverlay(status) {
    overlay = status;
    $('overlay-strip').hidden = false;
    var view = !!status.view;
    $('view-state').textContent = view ? 'view shown' : (status.button ? 'button shown' : 'view hidden');
    $('overlay-button').hidden = !(status.button && !view);
    $('panel').classList.toggle('view-hidden', !view);
  }

  var handlers = {
    init: function (m) {
      showStage(m.stage);
      showTraits(m.traits);
      showBench(m.benchItems);
      showArmy(m.armyUnits);
    },
    updateStage: showStage,
    activeTraits: function (m) { showTraits(m.traits); },
    benchItems: function (m) { showBench(m.items); },
    armyUnits: function (m) { showArmy(m.units); },
    addTeamResult: function (m) {
      if (m.success) {
        teams.push({ id: m.teamId, name: m.teamName || '' });
        showTeams();
        result('team-result', 'Team "' + (m.teamName || '') + '" added as #' + m.teamId, true);
      } else {
        result('team-result', 'Adding team "' + (m.teamName || '') + '" failed', false);
      }
    },
    deleteTeamResult: function (m) {
      if (m.success) {
        teams = teams.filter(function (t) { return t.id !== m.teamId; });
        showTeams();
        result('team-result', 'Team #' + m.teamId + ' deleted', true);
      } else {
        result('team-result', 'Deleting team #' + m.teamId + ' failed', false);
      }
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
    send({ type: 'addTeam', teamName: name, teamCode: $('team-code').value.trim() });
    result('team-result', 'Adding team "' + name + '"…', true);
  });
  $('delete-team').addEventListener('submit', function (event) {
    event.preventDefault();
    send({ type: 'deleteTeam', teamId: $('delete-team-id').value.trim() });
  });
  $('get-ticket').addEventListener('click', function () {
    result('ticket-status', 'Asking…', true);
    send({ type: 'getLoginTicket' });
  });
  $('close').addEventListener('click', function () { send({ type: 'close' }); });
  $('overlay-button').addEventListener('click', function () {
    send({ type: '__button', event: 5 });
  });

  var mode = /game_mode=(\d+)/.exec(location.hash || location.search);
  $('game-mode').textContent = mode ? mode[1] : '–';

  if (webview) {
    setConnection('in game', true);
    webview.addEventListener('message', function (event) { receive(event.data); });
  } else {
    connectSocket(250);
  }
  send({ type: 'ready' });
})();
