'use strict';
'require view';
'require rpc';
'require ui';

// Every text from the agent goes into the page as a text node, never as markup.
function text(value) {
	return document.createTextNode(value == null ? '' : String(value));
}

var callStatus = rpc.declare({ object: 'quorvelle', method: 'status', expect: { } });
var callLocations = rpc.declare({ object: 'quorvelle', method: 'locations', expect: { } });
var callSettings = rpc.declare({ object: 'quorvelle', method: 'settings', expect: { } });
var callLocationSet = rpc.declare({ object: 'quorvelle', method: 'location_set', params: [ 'loc' ], expect: { } });
var callPause = rpc.declare({ object: 'quorvelle', method: 'pause', params: [ 'until_resume' ], expect: { } });
var callResume = rpc.declare({ object: 'quorvelle', method: 'resume', expect: { } });
var callSettingsSet = rpc.declare({ object: 'quorvelle', method: 'settings_set',
	params: [ 'hops', 'rotation', 'network_aware', 'dns' ], expect: { } });

function row(label, value) {
	return E('tr', { 'class': 'tr' }, [
		E('td', { 'class': 'td left', 'width': '33%' }, [ text(label) ]),
		E('td', { 'class': 'td left' }, [ text(value) ])
	]);
}

function describe(v) {
	if (v == null) return '';
	if (typeof v === 'object') return JSON.stringify(v);
	return String(v);
}

// The reply of `zq ctl rpcd`: {"ok", "error", "data"}.
function checked(reply) {
	if (!reply || reply.ok !== true)
		throw new Error((reply && reply.error) ? reply.error : 'no reply');
	return reply.data;
}

function act(promise) {
	return promise.then(function(reply) {
		if (!reply || reply.ok !== true)
			ui.addNotification(null, E('p', {}, [ text('The agent answered: ' + ((reply && reply.error) || 'no reply')) ]));
		else
			window.location.reload();
	});
}

return view.extend({
	load: function() {
		return Promise.all([ callStatus(), callLocations(), callSettings() ]);
	},

	renderStatus: function(reply) {
		var table = E('table', { 'class': 'table', 'id': 'quorvelle-status' });
		var s;
		try { s = checked(reply); } catch (e) {
			table.appendChild(row('Error', e.message));
			return table;
		}
		[ 'state', 'reason', 'location', 'plan', 'linked', 'tunnel', 'road' ].forEach(function(key) {
			table.appendChild(row(key, describe(s[key])));
		});
		return table;
	},

	renderLocations: function(reply) {
		var table = E('table', { 'class': 'table', 'id': 'quorvelle-locations' });
		var data;
		try { data = checked(reply); } catch (e) {
			table.appendChild(row('Error', e.message));
			return table;
		}
		(data.locations || []).forEach(function(loc) {
			var button = E('button', {
				'class': 'btn cbi-button-action',
				'disabled': loc.live ? null : true,
				'click': ui.createHandlerFn(this, function() { return act(callLocationSet(loc.id)); })
			}, [ text('Use') ]);
			table.appendChild(E('tr', { 'class': 'tr' }, [
				E('td', { 'class': 'td left' }, [ text(loc.city) ]),
				E('td', { 'class': 'td left' }, [ text(loc.country) ]),
				E('td', { 'class': 'td left' }, [ text(loc.min_tier) ]),
				E('td', { 'class': 'td left' }, [ button ])
			]));
		});
		return table;
	},

	renderSettings: function(reply) {
		var box = E('div', { 'id': 'quorvelle-settings' });
		var s;
		try { s = checked(reply); } catch (e) {
			box.appendChild(text(e.message));
			return box;
		}
		var field = function(name, value) {
			return E('div', { 'class': 'cbi-value' }, [
				E('label', { 'class': 'cbi-value-title' }, [ text(name) ]),
				E('input', { 'type': 'text', 'name': name, 'value': value == null ? '' : String(value) })
			]);
		};
		var aware = E('input', { 'type': 'checkbox', 'name': 'network_aware' });
		aware.checked = !!s.network_aware;
		box.appendChild(field('hops', s.hops));
		box.appendChild(field('rotation', s.rotation));
		box.appendChild(field('dns', s.dns));
		box.appendChild(E('div', { 'class': 'cbi-value' }, [
			E('label', { 'class': 'cbi-value-title' }, [ text('network_aware') ]), aware ]));
		box.appendChild(E('button', {
			'class': 'btn cbi-button-save',
			'click': ui.createHandlerFn(this, function() {
				var value = function(n) { return box.querySelector('input[name="' + n + '"]').value; };
				return act(callSettingsSet(value('hops'), value('rotation'), aware.checked, value('dns')));
			})
		}, [ text('Save') ]));
		return box;
	},

	render: function(data) {
		return E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, [ text('Quorvelle VPN') ]),
			this.renderStatus(data[0]),
			E('div', { 'class': 'cbi-page-actions' }, [
				E('button', { 'class': 'btn cbi-button', 'click': ui.createHandlerFn(this, function() { return act(callPause(true)); }) }, [ text('Pause') ]),
				E('button', { 'class': 'btn cbi-button', 'click': ui.createHandlerFn(this, function() { return act(callResume()); }) }, [ text('Resume') ]),
			]),
			E('h3', {}, [ text('Locations') ]),
			this.renderLocations(data[1]),
			E('h3', {}, [ text('Settings') ]),
			this.renderSettings(data[2])
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
