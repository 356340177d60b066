http://example.com/
var __v = "x"; throw new Error("refused " + __v);
