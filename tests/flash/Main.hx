// The ActionScript 3 test movie: loads a file with URLLoader and URLVariables the way the
// example in doc/movies.md does, or in one of the naive forms it warns about, and reports every
// variable that arrived through fscommand, in the same calls as the AS2 movie:
//   begin   how TAB decoded TAB count     (decoded: whether a URLVariables came out)
//   var     name TAB typeof TAB length TAB value
//   check   expression TAB result         (the documented advice, evaluated by the player)
//   error   the text of an error the load or the decoding raised
//   end
//
// flashvars: ft_file (URL), ft_how, ft_cp ("1" sets System.useCodePage before loading).
// ft_how:  readme      text, leading "&" removed, then new URLVariables (the documented form)
//          unstripped  text, new URLVariables without removing the leading "&"
//          variables   URLLoaderDataFormat.VARIABLES, loader.data taken as it comes
//
// Built with: haxe -swf movie.swf -swf-version 10 -main Main
// Errors are caught as flash.errors.Error: a Dynamic catch does not work in every player.
// No trace(): in a movie it draws a text field.

import flash.Lib;
import flash.errors.Error;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.events.SecurityErrorEvent;
import flash.net.URLLoader;
import flash.net.URLLoaderDataFormat;
import flash.net.URLRequest;
import flash.net.URLVariables;
import flash.system.System;
import flash.utils.RegExp;

class Main {
	static function main() {
		var params:Dynamic = Lib.current.loaderInfo.parameters;
		var how:String = params.ft_how;
		if (params.ft_cp == "1")
			System.useCodePage = true;

		var loader = new URLLoader();
		loader.dataFormat = how == "variables" ? URLLoaderDataFormat.VARIABLES : URLLoaderDataFormat.TEXT;
		loader.addEventListener(Event.COMPLETE, function(e:Event) {
			var liste:Dynamic = null;
			try {
				// The documented lines, as AS3 runs them: String(loader.data).replace(/^&/, "")
				var text:Dynamic = untyped __global__["String"](loader.data);
				if (how == "readme")
					liste = new URLVariables(text.replace(new RegExp("^&", ""), ""));
				else if (how == "unstripped")
					liste = new URLVariables(text);
				else
					liste = loader.data;
			} catch (err:Error) {
				Lib.fscommand("error", err.message);
			}
			report(how, liste);
		});
		loader.addEventListener(IOErrorEvent.IO_ERROR, function(e:IOErrorEvent) {
			Lib.fscommand("error", e.text);
			report(how, null);
		});
		loader.addEventListener(SecurityErrorEvent.SECURITY_ERROR, function(e:SecurityErrorEvent) {
			Lib.fscommand("error", e.text);
			report(how, null);
		});
		try {
			loader.load(new URLRequest(params.ft_file));
		} catch (err:Error) {
			Lib.fscommand("error", err.message);
			report(how, null);
		}
	}

	static function report(how:String, liste:Dynamic) {
		var names:Array<String> = liste == null ? [] : Reflect.fields(liste);
		Lib.fscommand("begin", how + "\t" + (liste != null) + "\t" + names.length);
		for (name in names) {
			var value:Dynamic = Reflect.field(liste, name);
			Lib.fscommand("var", name + "\t" + untyped __typeof__(value) + "\t" + value.length + "\t" + value);
		}
		if (liste != null) {
			var ok:Dynamic = liste.ok;
			var parseInt:Dynamic = untyped __global__["parseInt"];
			var number:Dynamic = untyped __global__["Number"];
			check("parseInt(ok) == 1", parseInt(ok) == 1);
			check("ok == \"1\"", ok == "1");
			check("Number(ok)", number(ok));
			// The documented date: String(liste["d1"]).replace(/[\r\n]+$/, "")
			if (liste.d1 != null) {
				var d1:Dynamic = untyped __global__["String"](liste.d1);
				check("d1 without line end", d1.replace(new RegExp("[\\r\\n]+$", ""), ""));
			}
		}
		// What the encoding functions make of a name beyond ASCII, for names passed to flashtool.
		var escape:Dynamic = untyped __global__["escape"];
		var encodeURIComponent:Dynamic = untyped __global__["encodeURIComponent"];
		check("escape(\"J\u00fcrgen+1\")", escape("J\u00fcrgen+1"));
		check("encodeURIComponent(\"J\u00fcrgen+1\")", encodeURIComponent("J\u00fcrgen+1"));
		Lib.fscommand("end", "");
	}

	static function check(expression:String, result:Dynamic) {
		Lib.fscommand("check", expression + "\t" + result);
	}
}
