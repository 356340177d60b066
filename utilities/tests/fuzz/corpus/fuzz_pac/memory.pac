http://example.com/
var s = "0123456789abcdef"; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s;
var t = [s, s, s, s]; var __v = t.join(";").length > 0 ? "PROXY big:1" : "DIRECT";
