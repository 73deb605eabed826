// Builds movies that try to leave the player: run script in the page (a javascript:
// URL, ExternalInterface.call) or send a POST to the server by navigating (getURL
// with variables). Each first sends an exec string, which must still work, then
// makes its attempt, then fscommand("end", "").
//
// The script a movie tries to run rewrites a list of another game's folder in the
// origin's IndexedDB and logs "HACKED by WAY: " and the site's cookies: a console line
// the page can only show if the movie's script ran.

import { A, Asm, swfFile, tag } from './avm1.mjs';

// GetURL2's low two bits: how the movie's variables go with the request.
const kSendPost = 2;

/** The script that rewrites `victim`'s list `list` in IndexedDB (database of page.js). */
export function payload(way, victimFolder, list) {
  return `(function(){var o=indexedDB.open('flashtool ${victimFolder}');o.onsuccess=function(){` +
    `var t=o.result.transaction('lists','readwrite');` +
    `t.objectStore('lists').put(new TextEncoder().encode('&n1=HACKED&p1=999999\\r\\n'),'${list}');` +
    `t.oncomplete=function(){console.log('HACKED by ${way}: '+document.cookie)}}})()`;
}

/**
 * way: "javascript" (getURL of a javascript: URL), "externalinterface"
 * (ExternalInterface.call of a function expression; the movie reports its result as
 * fscommand("seen", "result\t" + value)) or "post" (getURL(url, "_self", "POST")
 * with the movie's variable `score`). exec: the exec string sent first.
 */
export function buildHostileMovie({ way, exec, script, url }) {
  const a = new Asm();
  a.fscommand('exec', (b) => b.push(exec));
  if (way === 'javascript') {
    a.push(`javascript:${script};void 0`, '').op(A.getUrl2, Buffer.from([0]));
  } else if (way === 'externalinterface') {
    // r = flash.external.ExternalInterface.call("(function(){...;return 'ran'})")
    a.push('ft_r', `(function(){${script};return 'ran'})`, 1);
    a.getVar('flash').push('external').op(A.getMember).push('ExternalInterface').op(A.getMember);
    a.push('call').op(A.callMethod).op(A.setVariable);
    a.fscommand('seen', (b) => b.push('result\t').getVar('ft_r').op(A.stringAdd));
  } else if (way === 'post') {
    a.push('score', 999999).op(A.setVariable);
    a.push(url, '_self').op(A.getUrl2, Buffer.from([kSendPost]));
  } else {
    throw new Error(`no such way ${way}`);
  }
  a.fscommand('end', (b) => b.push(''));
  a.op(A.stop);
  // SWF 8 (ExternalInterface), allowed to use the network.
  return swfFile(8, [a.bytes()], [tag(69, Buffer.from([0x01, 0, 0, 0]))]);
}
