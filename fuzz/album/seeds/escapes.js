var versionNumber = 6;
var title = "Tom \x26 Jerry \x3C/script\x3E \u2028";
var old = "raw </script> & <!-- \\";
var photos = 
[

{photo:"a.jpg",Description:"\x3C!--\x26amp;\x3E\u2029\t\x07",note:"raw <b> &  "},
{photo:"\\x3C.jpg",x:"\x3"}
];
