hättp://höst.example/
var __v = "PROXY höst:1";
