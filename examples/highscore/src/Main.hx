// The highscore example: shows the top 10 of highscore.txt, lets the player type a
// name and a score, enters it through flashtool-host and shows the new list that
// comes back in the same answer. Built for AVM2 with Haxe (examples/highscore/build.sh).
import flash.Lib;
import flash.display.Sprite;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.events.KeyboardEvent;
import flash.events.MouseEvent;
import flash.events.SecurityErrorEvent;
import flash.net.URLLoader;
import flash.net.URLLoaderDataFormat;
import flash.net.URLRequest;
import flash.net.URLRequestMethod;
import flash.net.URLVariables;
import flash.text.TextField;
import flash.text.TextFieldType;
import flash.text.TextFormat;
import flash.text.TextFormatAlign;

class Main extends Sprite {
	static inline var LIST = "highscore.txt";
	// The host's command address, the same wherever the movie lies in the folder.
	static inline var HOST = "/flashtool";

	// The top 10 in four columns: place, name, points, date.
	var columns:Array<TextField>;
	var nameField:TextField;
	var pointsField:TextField;
	var status:TextField;

	static function main() {
		var main = new Main();
		Lib.current.addChild(main);
		// The player can type a name at once.
		Lib.current.stage.focus = main.nameField;
	}

	function new() {
		super();
		graphics.beginFill(0x1d2b53);
		graphics.drawRect(0, 0, 550, 400);
		graphics.endFill();
		addChild(text("Highscore", 20, 10, 510, 32, 22, 0xffec27));
		columns = [];
		for (c in [[20, 40], [70, 250], [320, 90], [430, 110]]) {
			var column = text("", c[0], 48, c[1], 240, 15, 0xfff1e8);
			if (c[0] == 20 || c[0] == 320) align(column, TextFormatAlign.RIGHT);
			columns.push(column);
			addChild(column);
		}
		columns[1].text = "Loading the list ...";
		addChild(text("Name", 20, 302, 60, 24, 15, 0xfff1e8));
		nameField = field(75, 300, 180, "");
		nameField.maxChars = 30;
		addChild(text("Points", 270, 302, 60, 24, 15, 0xfff1e8));
		pointsField = field(330, 300, 90, Std.string(100 + Std.random(900)));
		pointsField.restrict = "0-9";
		pointsField.maxChars = 9;
		addChild(button("Enter", 435, 298, 95, 28));
		status = text("", 20, 345, 510, 44, 14, 0x29adff);
		addChild(status);
		// hs_check answers with the list, and makes one when there is none yet.
		send("hs_check", null);
	}

	function enter(_) {
		if (nameField.text == "") {
			status.text = "Type a name first.";
			return;
		}
		send("hs_eintrag", nameField.text);
	}

	// One command through the host; its answer is the list's new content.
	function send(command:String, name:String) {
		var form = new URLVariables();
		form.command = command;
		form.file = LIST;
		if (name != null) {
			form.name = name;
			form.points = pointsField.text;
		}
		var request = new URLRequest(HOST);
		request.method = URLRequestMethod.POST;
		request.data = form;
		var loader = new URLLoader();
		loader.dataFormat = URLLoaderDataFormat.TEXT;
		loader.addEventListener(Event.COMPLETE, function(_) {
			var answer = parse(Std.string(loader.data));
			if (answer == null) {
				status.text = "The host sent no list.";
			} else if (Std.parseInt(answer.ok) != 1) {
				status.text = "Not entered: " + answer.message + " (error " + answer.error + ")";
			} else {
				show(answer);
				status.text = name == null ? "" : "Entered " + name + " with " + pointsField.text + " points.";
			}
		});
		loader.addEventListener(IOErrorEvent.IO_ERROR, function(_) status.text = "No host: start flashtool-host.");
		loader.addEventListener(SecurityErrorEvent.SECURITY_ERROR, function(_) status.text = "The host refused the request.");
		loader.load(request);
	}

	// Variables text: the leading "&" is dropped, as URLVariables expects pairs.
	static function parse(text:String):Dynamic {
		try {
			return new URLVariables(StringTools.startsWith(text, "&") ? text.substr(1) : text);
		} catch (e:Dynamic) {
			return null;
		}
	}

	function show(vars:Dynamic) {
		var cells = [[], [], [], []];
		for (i in 1...11) {
			var name:String = Reflect.field(vars, "n" + i);
			// The date ends its line, so its value keeps the line end.
			var date = StringTools.trim(Std.string(Reflect.field(vars, "d" + i)));
			var empty = name == null || name == "";
			cells[0].push(i + ".");
			cells[1].push(empty ? "-" : name);
			cells[2].push(empty ? "" : Std.string(Std.parseInt(Reflect.field(vars, "p" + i))));
			cells[3].push(empty ? "" : date);
		}
		for (c in 0...4)
			columns[c].text = cells[c].join("\n");
	}

	static function align(field:TextField, how:TextFormatAlign) {
		var format = field.defaultTextFormat;
		format.align = how;
		field.defaultTextFormat = format;
		field.text = field.text;
	}

	static function text(content:String, x:Float, y:Float, width:Float, height:Float, size:Int, color:Int):TextField {
		var t = new TextField();
		t.defaultTextFormat = new TextFormat("_typewriter", size, color);
		t.selectable = false;
		t.x = x;
		t.y = y;
		t.width = width;
		t.height = height;
		t.text = content;
		return t;
	}

	function field(x:Float, y:Float, width:Float, content:String):TextField {
		var t = text(content, x, y, width, 24, 15, 0x000000);
		t.type = TextFieldType.INPUT;
		t.selectable = true;
		t.background = true;
		t.backgroundColor = 0xfff1e8;
		t.border = true;
		t.addEventListener(KeyboardEvent.KEY_DOWN, function(e:KeyboardEvent) if (e.keyCode == 13) enter(null));
		addChild(t);
		return t;
	}

	function button(label:String, x:Float, y:Float, width:Float, height:Float):Sprite {
		var b = new Sprite();
		b.graphics.beginFill(0x008751);
		b.graphics.drawRect(0, 0, width, height);
		b.graphics.endFill();
		b.x = x;
		b.y = y;
		b.buttonMode = true;
		var t = text(label, 0, 3, width, height - 3, 15, 0xfff1e8);
		align(t, TextFormatAlign.CENTER);
		t.mouseEnabled = false;
		b.addChild(t);
		b.addEventListener(MouseEvent.CLICK, enter);
		return b;
	}
}
