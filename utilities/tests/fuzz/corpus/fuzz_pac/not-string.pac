ftp://files.example.com/
var __v = { toString: function () { throw 1; } };
